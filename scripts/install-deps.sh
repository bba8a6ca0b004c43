#!/usr/bin/env bash
# Installs what the suite needs to build, test, package and run on Debian 12
# (as root). One package per line, each with what needs it.
set -euo pipefail
packages=(
  build-essential     # compiler and make
  cmake               # the build
  ninja-build         # the generator of the CMake presets
  libopencv-dev       # OpenCV 4.6 and its Qt window back end: every program
  libgtest-dev        # unit and window tests
  libbenchmark-dev    # bench/ (the ci preset builds and runs the benchmarks)
  libx11-dev          # tests and tools that read windows' pixels (tools/xwindow)
  xvfb                # virtual X server for the window tests, the demo and the gallery
  xdotool             # keys and mouse for the window tests
  dpkg-dev            # dpkg-shlibdeps: the Debian package's dependencies (cpack)
  file                # cpack's check of which installed files are programs
  groff-base          # the package test's check of the manual pages
  systemd             # the package test's check of the station's unit (systemd-analyze)
  python3             # the batch scripts in batch/ (standard library only)
  gnuplot-nox         # merge-counts draws each camera's chart with it
  slurm-client        # sbatch, squeue, scancel for submit-counts and its tests
  slurmctld           # local-cluster: the controller of the single-node cluster
  slurmd              # local-cluster: the node daemon
  munge               # local-cluster: authentication between the Slurm daemons
  libcli11-dev        # traffic_count: command-line options
  nlohmann-json3-dev  # traffic_count: JSON summary
  libtbb-dev          # traffic_count: frames searched in parallel, in order
  ffmpeg              # serves sample videos as live streams in the live-counting tests
  python3-onnx        # the dnn detector's tests build tiny ONNX models with it
  libsqlite3-dev      # traffic_station: the database of crossings
  libtomlplusplus-dev # traffic_station: its configuration file
  libcpp-httplib-dev  # traffic_station: its web server
  pkg-config          # finds cpp-httplib for the build
  libjs-chart.js      # traffic_report and traffic_station: the charts, from this copy
  chromium            # the report's and the station dashboard's tests, headless (DevTools pipe)
  iproute2            # ss: the station's test reads its listening socket
  libpqxx-dev         # traffic_station and traffic_hub: the network's PostgreSQL
  postgresql          # the network's central database (the tests start throwaway clusters)
  libmosquitto-dev    # traffic_station: the live feed over MQTT
  mosquitto           # the MQTT broker the network's tests start
  mosquitto-clients   # mosquitto_sub in the network's tests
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
