#!/usr/bin/env bash
# Installs what the suite needs to build, test and run on Debian 12 (as root).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libopencv-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev xvfb xdotool
  python3       # the cluster scripts in cluster/ (standard library only)
  gnuplot-nox   # merge-counts draws each camera's chart with it
  slurm-client  # sbatch, squeue, scancel for submit-counts and its tests
  slurmctld     # local-cluster: the controller of the single-node cluster
  slurmd        # local-cluster: the node daemon
  munge         # local-cluster: authentication between the Slurm daemons
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
