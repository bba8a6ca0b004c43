#!/usr/bin/env bash
# A day of a station's life at full speed: does its memory stay flat?
#
#   bench/station_memory.sh BUILD_DIR [HOURS] [CAMERAS] [OUT_DIR]
#
# Each of CAMERAS (default 1) cameras is a live stream of its own: Debian's
# ffmpeg serves HOURS (default 24) of 25 frames/s video, the sample road
# video encoded once as MPEG-2 in MPEG-TS and joined end to end, over HTTP
# on 127.0.0.1 as fast as it is read. One traffic_station counts them with
# the motion detector (DETECTOR=cascade: the sample cascade with a coarse
# search), each camera's files rolled over daily as for any live camera.
#
# The station's clock runs fast (QUILLMOR_TEST_CLOCK, see traffic_count(1)):
# a first short run measures the frames a second one camera counts, and the
# clock then runs that many times faster than 25 frames a second, from a
# start chosen so that midnight falls half-way: each camera's files roll
# over to the next day during the run, as they would after a real 24 hours.
# HOURS=fit serves as many hours as count in about BUDGET seconds (default
# 1200) at the measured rate, at most 24. CLOCK_HOURS=24 runs the clock
# faster still, so that the run spans a whole day of the clock whatever the
# hours of video (fewer frames to each hour of the clock): what grows with
# time rather than with frames (periods, gaps, rotation) then sees a day.
#
# The station's resident size is sampled every 5 s with the frames counted
# (rss.tsv); "early" is the first sample once every camera has counted 5000
# frames, "end" the last one before the streams end. A camera that falls
# behind its stream (a machine busier than when its rate was measured) drops
# frames, as live cameras do, and says how many. The exit status is 0
# when every frame served was counted or dropped, the station ended cleanly, every
# camera has a file for each of the two days, the database holds one row per
# crossing of the files, and the end's resident size is within 10 % of the
# early one.
set -euo pipefail

build=${1:?usage: station_memory.sh BUILD_DIR [HOURS|fit] [CAMERAS] [OUT_DIR]}
hours=${2:-24}
cameras=${3:-1}
out=${4:-$(mktemp -d /tmp/station-memory.XXXXXX)}
budget=${BUDGET:-1200}
detector=${DETECTOR:-motion}
station=$build/station/traffic_station
# The build's sample data: its own, or the folder it was configured to read.
samples=$(sed -n 's/^QUILLMOR_SAMPLE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ -n $samples ]] || samples=$build/sample-data
video=$samples/road.avi
warmup=5000
mkdir -p "$out"
for need in "$station" "$video" "$samples/cars.xml"; do
  [[ -e $need ]] || { echo "station_memory: $need is missing (build the tree first)" >&2; exit 1; }
done
case $detector in
  motion) detector_keys='detector = "motion"' ;;
  cascade) detector_keys="detector = \"cascade:$samples/cars.xml\"
scale_factor = 1.3
min_size = 30" ;;
  *) echo "station_memory: unknown DETECTOR \"$detector\" (motion, cascade)" >&2; exit 1 ;;
esac
[[ $hours == fit || $hours =~ ^[0-9]+([.][0-9]+)?$ ]] ||
  { echo "station_memory: HOURS \"$hours\" is not a number or \"fit\"" >&2; exit 1; }
[[ $cameras =~ ^[1-9][0-9]*$ ]] || { echo "station_memory: CAMERAS \"$cameras\" is not a count" >&2; exit 1; }

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

segment=$out/segment.ts
ffmpeg -nostdin -loglevel error -y -i "$video" -an -c:v mpeg2video -q:v 2 -g 25 -f mpegts "$segment"
per_loop=$(ffprobe -v error -count_packets -select_streams v:0 \
  -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$segment" | awk 'NR == 1')

free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}
listening() { grep -qi ":$(printf %04X "$1") 00000000:0000 0A" /proc/net/tcp; }
clock() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(clock)" 'BEGIN { printf "%.1f", b - a }'; }
# The frames counted by each camera, from the station's /metrics: "n1 n2 ...".
frames_counted() {
  python3 -c 'import re, sys, urllib.request
try:
    text = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10).read().decode()
except Exception:
    text = ""
frames = dict(re.findall(r"quillmor_frames_total\{camera=\"([^\"]*)\"\} (\d+)", text))
print(" ".join(frames.get("cam%d" % i, "0") for i in range(int(sys.argv[2]))))' "$1" "$cameras"
}

# Serves LOOPS loops to each camera and starts a station on them; sets
# servers, site, web and dir.
start_station() {
  local loops=$1 name=$2 test_clock=$3 ports i
  dir=$out/$name
  mkdir -p "$dir"
  for _ in $(seq "$loops"); do echo "file '$segment'"; done >"$dir/loops.txt"
  read -r -a ports <<<"$(free_ports $((cameras + 1)))"
  web=${ports[$cameras]}
  servers=()
  for ((i = 0; i < cameras; i++)); do
    ffmpeg -nostdin -loglevel error -f concat -safe 0 -i "$dir/loops.txt" -c copy \
      -f mpegts -listen 1 "http://127.0.0.1:${ports[$i]}/cam$i.ts" 2>"$dir/server-$i.log" &
    servers+=($!)
    pids+=($!)
  done
  for ((i = 0; i < cameras; i++)); do
    for _ in $(seq 100); do listening "${ports[$i]}" && break; sleep 0.05; done
  done
  {
    printf '[station]\nlisten = "127.0.0.1:%s"\ndata = "%s"\n' "$web" "$dir/data"
    for ((i = 0; i < cameras; i++)); do
      printf '\n[[camera]]\nname = "cam%d"\nsource = "http://127.0.0.1:%s/cam%d.ts"\n%s\n' \
        "$i" "${ports[$i]}" "$i" "$detector_keys"
      printf 'lines = ["320,0,320,360,middle"]\ntimeout = 5\n'
    done
  } >"$dir/station.toml"
  QUILLMOR_TEST_CLOCK=$test_clock "$station" "$dir/station.toml" 2>"$dir/station.log" &
  site=$!
  pids+=("$site")
  for _ in $(seq 200); do grep -q "serving http" "$dir/station.log" && break; sleep 0.05; done
  grep -q "serving http" "$dir/station.log" ||
    { echo "station_memory: the station did not start: $(cat "$dir/station.log")" >&2; exit 1; }
}

stop_station() {
  kill -TERM "$site"
  local status=0 pid
  wait "$site" || status=$?
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  return "$status"
}

# The rate of one camera, counting with the others beside it: 30 s from
# 10 s after the start.
start_station $(( (60 * 1000 + per_loop - 1) / per_loop )) calibration ""
sleep 10
read -r -a a <<<"$(frames_counted "$web")"
t=$(clock)
sleep 30
read -r -a b <<<"$(frames_counted "$web")"
fps=$(awk -v a="${a[0]}" -v b="${b[0]}" -v t="$t" -v now="$(clock)" 'BEGIN { printf "%.1f", (b - a) / (now - t) }')
stop_station || true
awk -v f="$fps" 'BEGIN { exit !(f > 25) }' ||
  { echo "station_memory: a camera counts $fps frames/s, not faster than real time: nothing to gain" >&2; exit 1; }
if [[ $hours == fit ]]; then
  hours=$(awk -v f="$fps" -v b="$budget" 'BEGIN { h = f * b / 90000; if (h > 24) h = 24; printf "%.1f", h }')
fi
loops=$(awk -v h="$hours" -v p="$per_loop" 'BEGIN { n = h * 90000 / p; printf "%d", (n == int(n)) ? n : int(n) + 1 }')
served=$((loops * per_loop))
video_hours=$(awk -v s="$served" 'BEGIN { printf "%.3f", s / 90000 }')
clock_hours=${CLOCK_HOURS:-$video_hours}
scale=$(awk -v f="$fps" -v c="$clock_hours" -v v="$video_hours" 'BEGIN { printf "%.3f", f / 25 * c / v }')
# Midnight half-way through the clock's time.
start_utc=$(date -u -d "2026-12-13T00:00:00Z - $(awk -v c="$clock_hours" 'BEGIN { printf "%d", c * 1800 }') seconds" \
  +%Y-%m-%dT%H:%M:%SZ)
echo "station_memory: a camera counts $fps frames/s beside $((cameras - 1)) other(s); the clock runs x$scale from $start_utc, about $clock_hours h in all"
echo "station_memory: $video_hours h of video per camera: $served frames ($loops x $per_loop), $cameras camera(s), $detector detector"

start_station "$loops" run "$scale,$start_utc"
start=$(clock)
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$site/status" 2>/dev/null || echo 0; }
printf 'seconds\tframes\trss_kib\n' >"$out/rss.tsv"
early="" early_frames=0 end_rss=0
while kill -0 "$site" 2>/dev/null; do
  sleep 5
  read -r -a counted <<<"$(frames_counted "$web")"
  fewest=$(printf '%s\n' "${counted[@]}" | sort -n | head -n 1)
  total=$(printf '%s\n' "${counted[@]}" | awk '{ s += $1 } END { print s + 0 }')
  r=$(rss)
  printf '%s\t%s\t%s\n' "$(since "$start")" "$total" "$r" >>"$out/rss.tsv"
  [[ -z $early && $fewest -ge $warmup ]] && early=$r && early_frames=$total
  # Everything served has been read once every server is gone and every
  # camera has noticed its stream end.
  gone=1
  for pid in "${servers[@]}"; do kill -0 "$pid" 2>/dev/null && gone=0; done
  if ((gone)) && (($(grep -c ": lost http" "$dir/station.log" || true) >= cameras)); then
    break
  fi
  end_rss=$r
done
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$site/status" 2>/dev/null || echo 0)
status=0
stop_station || status=$?
elapsed=$(since "$start")

report=$(python3 - "$dir/data" "$cameras" "$served" <<'PY'
import csv, glob, json, os, sqlite3, sys
data, cameras, served = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect("file:%s/station.db?mode=ro" % data, uri=True)
problems = []
for i in range(cameras):
    name = "cam%d" % i
    summary = json.load(open("%s/%s/summary.json" % (data, name)))
    files = sorted(glob.glob("%s/%s/crossings.*.csv" % (data, name)))
    rows = sum(max(0, sum(1 for _ in open(f)) - 1) for f in files)
    stored = db.execute("SELECT COUNT(*) FROM crossings WHERE camera = ?", (name,)).fetchone()[0]
    line = summary["lines"][0]
    print("station_memory: %s: frames %d of %d, dropped %d, crossings %d in, %d out; files %s; "
          "database %d rows" % (name, summary["frames_processed"], served,
                                summary.get("live", {}).get("frames_dropped", 0), line["in"],
                                line["out"], " ".join(os.path.basename(f) for f in files), stored))
    # Frames dropped are no failure of memory: the machine was busier than
    # the measured rate, and the stream was read faster than it could count.
    dropped = summary.get("live", {}).get("frames_dropped", 0)
    if summary["frames_processed"] + dropped != served:
        problems.append("%s counted %d and dropped %d of %d frames" %
                        (name, summary["frames_processed"], dropped, served))
    elif dropped:
        print("station_memory: %s dropped %.1f %% of the frames: the machine was busy" %
              (name, 100.0 * dropped / served))
    if len(files) < 2:
        problems.append("%s has %d daily file(s), not one per day" % (name, len(files)))
    if stored != rows or rows == 0:
        problems.append("%s: %d crossings in its files, %d in the database" % (name, rows, stored))
print("station_memory: database %d KiB" % (os.path.getsize(data + "/station.db") // 1024))
for p in problems:
    print("station_memory: FAIL: " + p)
PY
)
echo "$report"
total=$(tail -n 1 "$out/rss.tsv" | cut -f 2)
echo "station_memory: the station ended with status $status after ${elapsed%.*} s, $(awk -v n="$total" -v s="$elapsed" 'BEGIN { printf "%.0f", n / s }') frames/s in all; its clock covered $(awk -v e="$elapsed" -v x="$scale" 'BEGIN { printf "%.1f", e * x / 3600 }') h"
echo "station_memory: resident size early (at $early_frames frames) ${early:-?} KiB, at the end $end_rss KiB, peak $hwm KiB"
ok=0
[[ $status -eq 0 ]] || { echo "station_memory: FAIL: status $status (see $dir/station.log)" >&2; ok=1; }
grep -q "FAIL" <<<"$report" && ok=1
if [[ -n $early ]]; then
  [[ $end_rss -le $((early + early / 10)) ]] ||
    { echo "station_memory: FAIL: resident size grew from $early to $end_rss KiB" >&2; ok=1; }
else
  echo "station_memory: FAIL: too short to measure (fewer than $warmup frames a camera)" >&2; ok=1
fi
exit $ok
