#!/usr/bin/env bash
# The suite's main job on its sample data: installs what is missing, builds
# (the ci preset, which scripts/test.sh shares), makes the sample inputs, and
# runs a traffic study of the sample road video: traffic_count counts it with
# the sample vehicle cascade (per-crossing CSV, JSON summary, and a snapshot
# of the view with the lines and every vehicle's path), then traffic_report
# makes the study's HTML report from the summary. car_count also runs on the
# same video in its window (on a virtual X server when there is no display)
# for a screenshot of its last frame. Everything is left in demo-output/;
# the report, demo-output/study.html, opens in any browser without a network.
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

# The study: counts on two lines across the road, summary and snapshot,
# then the report.
"$build/counting/traffic_count" "$samples/cars.xml" "$samples/road.avi" --no-window \
  --line 320,0,320,360,middle --line 480,0,480,360,east \
  --csv "$out/crossings.csv" --json "$out/study.json" --snapshot "$out/study.png" |
  tee "$out/study-totals.txt"
"$build/report/traffic_report" "$out/study.json" --out "$out/study.html"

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
echo "study report: $out/study.html (summary $out/study.json, crossings $out/crossings.csv," \
  "snapshot $out/study.png)"
echo "car_count: $out/counts.txt; last frame shown: $out/car_count.png"
