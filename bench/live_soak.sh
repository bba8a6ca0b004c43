#!/usr/bin/env bash
# Soak run of traffic_count on a live stream: Debian's ffmpeg serves the
# sample road video looped over and over as one endless-looking MPEG-TS
# stream over HTTP on 127.0.0.1, as fast as it is read, and traffic_count
# counts it headless (a coarse search, so that it runs in minutes, still
# tracking and counting the sample traffic). The resident size of traffic_count is sampled through
# the run; the first sample past WARMUP frames ("early") and the last one
# ("end") are reported with the frames counted and the rate.
#
#   bench/live_soak.sh BUILD_DIR [FRAMES] [OUT_DIR]
#
# FRAMES (default 100000) is how many frames are served; OUT_DIR (default a
# new folder under /tmp) keeps the CSV, the summary, the log and rss.tsv.
# The exit status is 0 when the run counted every frame served, ended
# cleanly on SIGTERM and its resident size at the end is within 10 % (and
# 16 MiB) of the early one.
set -euo pipefail

build=${1:?usage: live_soak.sh BUILD_DIR [FRAMES] [OUT_DIR]}
frames=${2:-100000}
out=${3:-$(mktemp -d /tmp/live-soak.XXXXXX)}
program="$build/counting/traffic_count"
cascade="$build/sample-data/cars.xml"
video="$build/sample-data/road.avi"
warmup=5000
mkdir -p "$out"
for f in "$program" "$cascade" "$video"; do
  [[ -e $f ]] || { echo "live_soak: missing $f (build the tree first)" >&2; exit 1; }
done

# The sample video once as MPEG-2 in MPEG-TS, so that serving it needs no encoding.
segment="$out/segment.ts"
ffmpeg -nostdin -loglevel error -y -i "$video" -an -c:v mpeg2video -q:v 2 -g 25 \
  -f mpegts "$segment"
per_loop=$(ffprobe -v error -count_packets -select_streams v:0 \
  -show_entries stream=nb_read_packets -of default=nw=1:nk=1 "$segment" | awk 'NR == 1')
loops=$(( (frames + per_loop - 1) / per_loop ))
served=$(( loops * per_loop ))

# The loops are joined by FFmpeg's concat demuxer: -stream_loop with stream
# copy loses a frame at every turn.
for _ in $(seq "$loops"); do echo "file '$segment'"; done >"$out/loops.txt"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/soak.ts"
ffmpeg -nostdin -loglevel error -f concat -safe 0 -i "$out/loops.txt" -c copy \
  -f mpegts -listen 1 "$url" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  [[ -n ${counter:-} ]] && kill "$counter" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -qi ":$(printf %04X "$port") 00000000:0000 0A" /proc/net/tcp && break
  sleep 0.05
done

echo "live_soak: $served frames ($loops x $per_loop) from $url into $out"
clock() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(clock)" 'BEGIN { printf "%.1f", b - a }'; }
start=$(clock)
"$program" "$cascade" "$url" --no-window --threads 2 --line 320,0,320,360 \
  --scale-factor 1.3 --min-size 30 \
  --csv "$out/counts.csv" --rotate hourly --json "$out/summary.json" --summary-every 2 \
  --timeout 5 --reconnect-max 2 2>"$out/stderr.log" >"$out/stdout.log" &
counter=$!

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$counter/status" 2>/dev/null || echo 0; }
done_frames() {
  python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1]))["frames_processed"])
except Exception: print(0)' "$out/summary.json"
}
printf 'seconds\tframes\trss_kib\n' >"$out/rss.tsv"
early=""
early_frames=0
while kill -0 "$counter" 2>/dev/null; do
  sleep 2
  n=$(done_frames)
  r=$(rss)
  printf '%s\t%s\t%s\n' "$(since "$start")" "$n" "$r" >>"$out/rss.tsv"
  [[ -z $early && $n -ge $warmup ]] && early=$r && early_frames=$n
  # Everything served has been read once the server is gone and the
  # counter has noticed (one "lost" line).
  if ! kill -0 "$server" 2>/dev/null && grep -q "lost $url" "$out/stderr.log"; then
    break
  fi
done
end_rss=$(rss)
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$counter/status" 2>/dev/null || echo 0)
kill -TERM "$counter"
status=0
wait "$counter" || status=$?
counter=""
elapsed=$(since "$start")
counted=$(done_frames)

echo "live_soak: traffic_count ended with status $status after ${elapsed%.*} s"
echo "live_soak: frames counted $counted of $served, $(awk -v n="$counted" -v s="$elapsed" 'BEGIN { printf "%.1f", n / s }') frames/s overall"
echo "live_soak: resident size early (at $early_frames frames) ${early} KiB, at the end ${end_rss} KiB, peak ${hwm} KiB"
cat "$out/stdout.log"
ok=0
[[ $status -eq 0 ]] || { echo "live_soak: FAIL: status $status" >&2; ok=1; }
[[ $counted -eq $served ]] || { echo "live_soak: FAIL: counted $counted of $served frames" >&2; ok=1; }
if [[ -n $early ]]; then
  limit=$(( early + (early / 10 > 16384 ? early / 10 : 16384) ))
  [[ $end_rss -le $limit ]] || { echo "live_soak: FAIL: resident size grew from $early to $end_rss KiB" >&2; ok=1; }
fi
exit $ok
