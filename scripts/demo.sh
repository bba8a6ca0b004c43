#!/usr/bin/env bash
# The suite's main job on its sample data: installs what is missing, builds
# (the ci preset, which scripts/test.sh shares), makes the sample inputs, and
# runs a traffic study of two sample scenes with the motion detector:
#   the road: 75 minutes of a four-lane road through a calibrated camera on
#     a mast, traffic rising to a peak and falling, counted in 15-minute
#     intervals: the peak hour and its factor, speeds and their 85th
#     percentile, lengths and length classes;
#   the junction: four approaches with a counting line each, a stop-line
#     zone, turning movements and 10-second intervals.
# For each, traffic_count writes the crossings, the summary, the movements,
# the interval table and a snapshot of the view with every vehicle's path,
# and traffic_report makes the study's HTML report (it opens in any browser
# without a network). car_count also runs on the sample road video in its
# window (on a virtual X server when there is no display) for a screenshot
# of its last frame. Everything is left in demo-output/; the terminal gets
# a short account of what was made and where, the programs' own output is
# in the files.
set -euo pipefail
cd "$(dirname "$0")/.."
began=$SECONDS
scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$(nproc)" \
  --target car_count traffic_count traffic_report window_shot sample_data

build=build/ci
# Where this build keeps the sample inputs (build/ci/sample-data unless
# configured otherwise).
samples=$(sed -n 's/^QUILLMOR_SAMPLE_DIR:PATH=//p' "$build/CMakeCache.txt")
samples=${samples:-$build/sample-data}
# Named from here when it is in this tree, as the reports then name it.
samples=$(realpath --relative-base=. "$samples")
out=demo-output
mkdir -p "$out"

# The study of one scene: NAME VIDEO [traffic_count options...]. What the
# programs print goes to NAME-totals.txt and NAME-report.txt.
study() {
  local name=$1 video=$2
  shift 2
  echo "demo: counting $video ..."
  "$build/counting/traffic_count" --detector motion "$samples/$video" --no-window \
    --csv "$out/$name-crossings.csv" --json "$out/$name.json" \
    --movements "$out/$name-movements.csv" --intervals "$out/$name-intervals.csv" \
    --snapshot "$out/$name.png" "$@" >"$out/$name-totals.txt"
  "$build/report/traffic_report" "$out/$name.json" --out "$out/$name.html" >"$out/$name-report.txt"
}
study road mast_road_hour.avi --interval 900 \
  --line "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["lines"][0])' \
             "$samples/mast_road_hour.truth.json")" \
  --calibration "$samples/mast_road_hour.calibration.txt" --length-bins 5.5,12.5
# The junction's lines and stop-line zone, as its maker drew them.
read -r -a junction < <(python3 -c '
import json, sys
t = json.load(open(sys.argv[1]))
print(" ".join([a for l in t["lines"] for a in ("--line", l)] +
               [a for z in t["zones"] for a in ("--zone", z["zone"])]))' \
  "$samples/junction_turns.truth.json")
study junction junction_turns.avi --interval 10 "${junction[@]}"

# car_count's window, as before.
echo "demo: car_count on road.avi in its window ..."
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
"$build/vehicles/car_count" "$samples/cars.xml" "$samples/road.avi" >"$out/counts.txt"
wait "$shot" || true

# The short account: what was made, where, and the main study's figures.
cat <<EOF

demo: done in $((SECONDS - began)) s; everything is in $out/:
  road.html       the main study: 75 minutes of a calibrated road in 15-minute intervals
$(python3 -c '
import json, sys
line = json.load(open(sys.argv[1]))["lines"][0]
both = line["directions"]["both"]
peak, speed = both["peak_hour"] or {}, both["speed"]
at = lambda s: "%d:%02d" % (s // 3600, s // 60 % 60)
print("                  %d vehicles in, %d out" % (line["in"], line["out"]))
if peak:
    print("                  peak hour %s-%s: %d vehicles, peak hour factor %s" %
          (at(peak["start_s"]), at(peak["end_s"]), peak["volume"], peak["phf"]))
print("                  speeds: mean %s km/h, 85th percentile %s km/h" % (speed["mean_kmh"], speed["p85_kmh"]))
' "$out/road.json")
  junction.html   the junction: turning movements, the stop-line zone, 10-second intervals
  NAME.json, NAME-crossings.csv, NAME-intervals.csv, NAME-movements.csv, NAME.png
                  each study's summary, crossings, tables and snapshot (NAME: road, junction);
                  NAME-totals.txt, NAME-report.txt: what traffic_count and traffic_report said
  counts.txt      car_count's count of every frame of road.avi; car_count.png its last frame
Open the reports in any browser, e.g. xdg-open $out/road.html
EOF
