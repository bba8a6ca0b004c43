#!/usr/bin/env bash
# The suite's main job on its sample data: installs what is missing, builds
# (the ci preset, which scripts/test.sh shares), makes the sample inputs, and
# runs car_count on the sample road video with the sample vehicle cascade
# until the video ends. With no display it runs on a virtual X server. The
# counts and a screenshot of the window's last frame are left in demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)" --target car_count window_shot sample_data

build=build/ci
out=demo-output
mkdir -p "$out"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"
server=
if [ -z "${DISPLAY:-}" ]; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
  read -r _ server <&3
  read -r number <&3
  export DISPLAY=":$number"
  trap 'kill "$server" 2>/dev/null || true' EXIT
fi

"$build/testing/harness/window_shot" video "$out/car_count.png" &
shot=$!
"$build/vehicles/car_count" "$build/sample-data/cars.xml" "$build/sample-data/road.avi" |
  tee "$out/counts.txt"
wait "$shot" || true
echo "counts: $out/counts.txt; last frame shown: $out/car_count.png"
