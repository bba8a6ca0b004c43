#!/usr/bin/env bash
# Installs what the suite needs to build, test and run on Debian 12 (as root).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libopencv-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev xvfb xdotool
  libcli11-dev        # traffic_count: command-line options
  nlohmann-json3-dev  # traffic_count: JSON summary
  libtbb-dev          # traffic_count: frames searched in parallel, in order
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
