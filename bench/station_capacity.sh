#!/usr/bin/env bash
# How many live cameras one traffic_station counts in real time on this
# machine, with the dashboard open.
#
#   bench/station_capacity.sh BUILD_DIR [CAMERAS...]
#
# Each camera is a stream of its own: Debian's ffmpeg serves the sample road
# video (640x360, 25 frames/s), encoded once as MPEG-2 in MPEG-TS, looped,
# at its own pace (-re, stream copy, so a server costs next to nothing) over
# HTTP on 127.0.0.1. For each detector and each number of cameras N
# (default 1 2 4 6 8 10 12 14 16) one station counts N such streams while
# bench/dashboard_client.py asks for every camera's latest picture and polls the
# API as an open dashboard page does. After WARMUP seconds (default 20) the
# station's /metrics are read, and again MEASURE seconds (default 40) later.
# A step holds when every camera counted at least 24 frames a second over
# that window, dropped under 1 % of its frames and counted crossings; the
# steps of a detector end at the first that does not hold (ALL_STEPS=1 runs
# them all).
#
# Environment: DETECTORS (default "motion cascade"), CASCADE_KEYS (the
# cascade's search as keys of the configuration, one a line; default
# traffic_count's), WARMUP, MEASURE, OUT
# (a folder for the logs and results.tsv; default a new one under /tmp).
# Per step it prints the slowest camera's rate, the largest share dropped,
# the CPU used by the station, the stream servers and the dashboard client
# (100 % = one core), the station's resident size, the fewest crossings of a
# camera and the fewest live pictures a second a camera sent; at the end,
# per detector, the largest N that held and the resident size as
# BASE + PER_CAMERA x N (least squares over the steps run).
set -euo pipefail

build=${1:?usage: station_capacity.sh BUILD_DIR [CAMERAS...]}
shift
steps=("$@")
((${#steps[@]})) || steps=(1 2 4 6 8 10 12 14 16)
read -r -a detectors <<<"${DETECTORS:-motion cascade}"
warmup=${WARMUP:-20}
# traffic_count's own search by default; e.g. CASCADE_KEYS=$'scale_factor = 1.3\nmin_size = 30'
# for a coarse one.
cascade_keys=${CASCADE_KEYS:-}
measure=${MEASURE:-40}
out=${OUT:-$(mktemp -d /tmp/station-capacity.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
station=$build/station/traffic_station
# The build's sample data: its own, or the folder it was configured to read.
samples=$(sed -n 's/^QUILLMOR_SAMPLE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[[ -n $samples ]] || samples=$build/sample-data
video=$samples/road.avi
mkdir -p "$out"
for need in "$station" "$video" "$samples/cars.xml"; do
  [[ -e $need ]] || { echo "station_capacity: $need is missing (build the tree first)" >&2; exit 1; }
done

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# The video once as MPEG-2 in MPEG-TS, joined by the concat demuxer into a
# stream longer than a step (-stream_loop with stream copy loses a frame at
# every turn).
segment=$out/segment.ts
ffmpeg -nostdin -loglevel error -y -i "$video" -an -c:v mpeg2video -q:v 2 -g 25 -f mpegts "$segment"
per_loop=$(ffprobe -v error -count_packets -select_streams v:0 \
  -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$segment" | awk 'NR == 1')
loops=$(( ((warmup + measure + 120) * 25 + per_loop - 1) / per_loop ))
for _ in $(seq "$loops"); do echo "file '$segment'"; done >"$out/loops.txt"

free_ports() {
  python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}
listening() { grep -qi ":$(printf %04X "$1") 00000000:0000 0A" /proc/net/tcp; }
# User and system CPU seconds of the processes given, summed.
cpu_seconds() {
  local ticks=0 pid f
  for pid in "$@"; do
    f=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
    ticks=$((ticks + f))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
clock() { date +%s.%N; }
metrics() {
  python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10).read().decode())' "$1"
}

printf 'detector\tcameras\tholds\tslowest_fps\tmost_dropped_pct\tstation_cpu_pct\tservers_cpu_pct\tclient_cpu_pct\tstation_rss_kib\tfewest_crossings\tfewest_pictures_per_s\n' \
  >"$out/results.tsv"

# One step: N cameras with detector $1; appends a row to results.tsv and
# returns 0 when it held.
step() {
  local detector=$1 n=$2 dir=$out/$1-$2
  mkdir -p "$dir"
  local ports
  read -r -a ports <<<"$(free_ports $((n + 1)))"
  local web=${ports[$n]} servers=() i
  for ((i = 0; i < n; i++)); do
    ffmpeg -nostdin -loglevel error -re -f concat -safe 0 -i "$out/loops.txt" -c copy \
      -f mpegts -listen 1 "http://127.0.0.1:${ports[$i]}/cam$i.ts" 2>"$dir/server-$i.log" &
    servers+=($!)
    pids+=($!)
  done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 100); do listening "${ports[$i]}" && break; sleep 0.05; done
  done

  {
    printf '[station]\nlisten = "127.0.0.1:%s"\ndata = "%s"\n' "$web" "$dir/data"
    for ((i = 0; i < n; i++)); do
      printf '\n[[camera]]\nname = "cam%d"\nsource = "http://127.0.0.1:%s/cam%d.ts"\n' "$i" "${ports[$i]}" "$i"
      case $detector in
        motion) printf 'detector = "motion"\n' ;;
        cascade) printf 'detector = "cascade:%s"\n%s\n' "$samples/cars.xml" "$cascade_keys" ;;
      esac
      # The summary (and so the drops in /metrics) kept current every 2 s.
      printf 'lines = ["320,0,320,360,middle"]\nsummary_every = 2\ntimeout = 5\n'
    done
  } >"$dir/station.toml"

  "$station" "$dir/station.toml" 2>"$dir/station.log" &
  local site=$!
  pids+=("$site")
  for _ in $(seq 200); do grep -q "serving http" "$dir/station.log" && break; sleep 0.05; done
  grep -q "serving http" "$dir/station.log" ||
    { echo "station_capacity: the station did not start: $(cat "$dir/station.log")" >&2; exit 1; }
  local names=()
  for ((i = 0; i < n; i++)); do names+=("cam$i"); done
  python3 "$here/dashboard_client.py" "$web" $((warmup + measure)) "$dir/client.json" "${names[@]}" &
  local client=$!
  pids+=("$client")

  sleep "$warmup"
  local t0 s0 f0 c0 t1 s1 f1 c1 rss
  metrics "$web" >"$dir/metrics-0.txt"
  t0=$(clock); s0=$(cpu_seconds "$site"); f0=$(cpu_seconds "${servers[@]}"); c0=$(cpu_seconds "$client")
  sleep "$measure"
  metrics "$web" >"$dir/metrics-1.txt"
  t1=$(clock); s1=$(cpu_seconds "$site"); f1=$(cpu_seconds "${servers[@]}"); c1=$(cpu_seconds "$client")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$site/status")

  wait "$client" || true
  kill -TERM "$site"
  local status=0
  wait "$site" || status=$?
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=()
  [[ $status -eq 0 ]] || echo "station_capacity: the station ended with status $status (see $dir/station.log)" >&2

  python3 - "$detector" "$n" "$dir" "$t0" "$t1" "$s0" "$s1" "$f0" "$f1" "$c0" "$c1" "$rss" \
    >>"$out/results.tsv" <<'PY'
import json, re, sys
detector, n, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
t0, t1, s0, s1, f0, f1, c0, c1 = map(float, sys.argv[4:12])
rss = int(sys.argv[12])
def metrics(path):
    values = {}
    for line in open(path):
        m = re.match(r'(\w+)\{camera="([^"]*)"\} (\S+)', line)
        if m:
            values[(m.group(1), m.group(2))] = float(m.group(3))
    return values
a, b = metrics(folder + "/metrics-0.txt"), metrics(folder + "/metrics-1.txt")
cameras = sorted({c for _, c in b})
span = t1 - t0
fps, dropped, crossings = [], [], []
for c in cameras:
    frames = b.get(("quillmor_frames_total", c), 0) - a.get(("quillmor_frames_total", c), 0)
    drops = b.get(("quillmor_frames_dropped_total", c), 0) - a.get(("quillmor_frames_dropped_total", c), 0)
    fps.append(frames / span)
    dropped.append(100.0 * drops / max(1.0, frames + drops))
    crossings.append(int(b.get(("quillmor_crossings_total", c), 0)))
client = json.load(open(folder + "/client.json"))
pictures = min(client["pictures_per_second"].values()) if client["pictures_per_second"] else 0
# A camera that counted no crossing is not counting, however fast.
holds = len(cameras) == n and min(fps) >= 24.0 and max(dropped) < 1.0 and min(crossings) > 0
print("\t".join(str(v) for v in [
    detector, n, "yes" if holds else "no", "%.1f" % min(fps), "%.2f" % max(dropped),
    "%.0f" % (100 * (s1 - s0) / span), "%.0f" % (100 * (f1 - f0) / span),
    "%.0f" % abs(100 * (c1 - c0) / span), rss, min(crossings), pictures]))
PY
  tail -n 1 "$out/results.tsv" | awk -F '\t' '{
    printf "station_capacity: %-7s %2d cameras: %s  slowest %s fps, dropped up to %s %%, CPU station %s %% servers %s %% client %s %%, RSS %.1f MiB, fewest crossings %s, pictures %s/s\n",
      $1, $2, ($3 == "yes" ? "holds " : "FALLS BEHIND"), $4, $5, $6, $7, $8, $9 / 1024, $10, $11 }'
  [[ $(tail -n 1 "$out/results.tsv" | cut -f 3) == yes ]]
}

echo "station_capacity: $per_loop-frame video looped $loops times per camera; warm-up $warmup s, measured $measure s; logs in $out"
for detector in "${detectors[@]}"; do
  case $detector in motion | cascade) ;; *)
    echo "station_capacity: unknown detector \"$detector\" (motion, cascade)" >&2; exit 1 ;;
  esac
  for n in "${steps[@]}"; do
    step "$detector" "$n" || [[ -n ${ALL_STEPS:-} ]] || break
  done
done

python3 - "$out/results.tsv" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
for detector in dict.fromkeys(r["detector"] for r in rows):
    mine = [r for r in rows if r["detector"] == detector]
    held = [int(r["cameras"]) for r in mine if r["holds"] == "yes"]
    xs = [int(r["cameras"]) for r in mine]
    ys = [int(r["station_rss_kib"]) / 1024 for r in mine]
    fit = ""
    if len(xs) > 1 and len(set(xs)) > 1:
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        fit = ", resident size about %.0f MiB + %.1f MiB per camera" % (my - slope * mx, slope)
    print("station_capacity: %s: %s in real time%s" %
          (detector, "%d cameras" % max(held) if held else "no step held", fit))
PY
