#!/usr/bin/env bash
# The suite's main job on its sample data: installs what is missing, builds
# (the ci preset, which scripts/test.sh shares), makes the sample inputs, and
# runs a traffic study of two sample scenes with the motion detector:
#   the junction: four approaches with a counting line each, a stop-line
#     zone, turning movements and 10-second interval tables;
#   the calibrated road: speeds and lengths from the ground-plane
#     calibration, length classes.
# For each, traffic_count writes the crossings, the summary, the movements,
# the interval table and a snapshot of the view with every vehicle's path,
# and traffic_report makes the study's HTML report (it opens in any browser
# without a network). car_count also runs on the sample road video in its
# window (on a virtual X server when there is no display) for a screenshot
# of its last frame. Everything is left in demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)" \
  --target car_count traffic_count traffic_report window_shot sample_data

build=build/ci
# Where this build keeps the sample inputs (build/ci/sample-data unless
# configured otherwise).
samples=$(sed -n 's/^QUILLMOR_SAMPLE_DIR:PATH=//p' "$build/CMakeCache.txt")
samples=${samples:-$build/sample-data}
out=demo-output
mkdir -p "$out"

# The study of one scene: NAME VIDEO [traffic_count options...].
study() {
  local name=$1 video=$2
  shift 2
  "$build/counting/traffic_count" --detector motion "$samples/$video" --no-window \
    --interval 10 --csv "$out/$name-crossings.csv" --json "$out/$name.json" \
    --movements "$out/$name-movements.csv" --intervals "$out/$name-intervals.csv" \
    --snapshot "$out/$name.png" "$@" | tee "$out/$name-totals.txt"
  "$build/report/traffic_report" "$out/$name.json" --out "$out/$name.html"
}
# The junction's lines and stop-line zone, as its maker drew them.
read -r -a junction < <(python3 -c '
import json, sys
t = json.load(open(sys.argv[1]))
print(" ".join([a for l in t["lines"] for a in ("--line", l)] +
               [a for z in t["zones"] for a in ("--zone", z["zone"])]))' \
  "$samples/junction_turns.truth.json")
study junction junction_turns.avi "${junction[@]}"
study road mast_road.avi --line 320,224,320,147,gate \
  --calibration "$samples/mast_road.calibration.txt" --length-bins 5.5,12.5

# car_count's window, as before.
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
"$build/vehicles/car_count" "$samples/cars.xml" "$samples/road.avi" |
  tee "$out/counts.txt"
wait "$shot" || true
echo "study reports: $out/junction.html (movements, zones, intervals) and $out/road.html" \
  "(speeds and lengths); beside each its summary, crossings, tables and snapshot"
echo "car_count: $out/counts.txt; last frame shown: $out/car_count.png"
