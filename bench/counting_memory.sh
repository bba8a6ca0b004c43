#!/usr/bin/env bash
# counting_memory.sh BUILD [FRAMES...]
#
# Peak resident size of `traffic_count --no-window --threads 2` over the
# sample road video looped to each number of FRAMES (default: 1000 20000),
# to show that memory does not grow with the length of the video. The looped
# videos are made with ffmpeg (stream copy, no re-encoding) in a scratch
# folder and removed afterwards. Prints one line per length: frames
# processed, peak resident size and processing rate.
set -euo pipefail
build=${1:?usage: counting_memory.sh BUILD [FRAMES...]}
shift
lengths=("$@")
((${#lengths[@]})) || lengths=(1000 20000)

program=$build/counting/traffic_count
samples=$build/sample-data
for need in "$program" "$samples/road.avi" "$samples/cars.xml"; do
  [ -e "$need" ] || { echo "counting_memory: $need is missing; build first" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for frames in "${lengths[@]}"; do
  video=$scratch/road-$frames.avi
  ffmpeg -loglevel error -stream_loop -1 -i "$samples/road.avi" -c copy -frames:v "$frames" \
    -y "$video"
  /usr/bin/time -f "%M" -o "$scratch/rss" "$program" "$samples/cars.xml" "$video" \
    --line 320,0,320,360,middle --no-window --threads 2 --json "$scratch/summary.json" \
    >/dev/null
  python3 - "$scratch/summary.json" "$(cat "$scratch/rss")" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
print(f"frames {s['frames_processed']:6d}  peak RSS {int(sys.argv[2]) / 1024:7.1f} MiB  "
      f"{s['processing_fps']:6.1f} frames/s  middle {s['lines'][0]['in']} in, {s['lines'][0]['out']} out")
PY
  rm -f "$video"
done
