#!/usr/bin/env bash
# counting_memory.sh BUILD [FRAMES...]
#
# Peak resident size of `traffic_count --no-window --threads 2` with each
# detector over a sample video looped to each number of FRAMES (default:
# 1000 20000), to show that memory does not grow with the length of the
# video:
#   cascade  the sample cascade on road.avi
#   motion   the motion detector on motion_platoon.avi
#   dnn      a small YOLOv8-layout network (the test models' "speed" model,
#            letterboxed to 320) on road.avi
# The looped videos are made with ffmpeg (stream copy, no re-encoding) in a
# scratch folder and removed afterwards. DETECTORS="motion dnn" picks some.
# Prints one line per detector and length: frames processed, peak resident
# size, processing rate and the totals of the line (for the cascade and the
# motion detector they grow with the length: a run that counted nothing is
# no measure; the timing network's boxes are no vehicles).
set -euo pipefail
build=${1:?usage: counting_memory.sh BUILD [FRAMES...]}
shift
lengths=("$@")
((${#lengths[@]})) || lengths=(1000 20000)
read -r -a detectors <<<"${DETECTORS:-cascade motion dnn}"

here=$(cd "$(dirname "$0")" && pwd)
program=$build/counting/traffic_count
samples=$build/sample-data
for need in "$program" "$samples/road.avi" "$samples/cars.xml" "$samples/motion_platoon.avi"; do
  [ -e "$need" ] || { echo "counting_memory: $need is missing; build first" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for detector in "${detectors[@]}"; do
  case $detector in
    cascade) video=road.avi; choice=(--detector "cascade:$samples/cars.xml") ;;
    motion) video=motion_platoon.avi; choice=(--detector motion) ;;
    dnn)
      /usr/bin/python3 "$here/../testing/support/make_test_models.py" speed "$scratch/speed.onnx" \
        --size 320 --classes 80
      video=road.avi; choice=(--detector "dnn:$scratch/speed.onnx" --dnn-size 320) ;;
    *) echo "counting_memory: unknown detector \"$detector\" (cascade, motion, dnn)" >&2; exit 1 ;;
  esac
  for frames in "${lengths[@]}"; do
    looped=$scratch/looped-$frames.avi
    ffmpeg -loglevel error -stream_loop -1 -i "$samples/$video" -c copy -frames:v "$frames" \
      -y "$looped"
    /usr/bin/time -f "%M" -o "$scratch/rss" "$program" "${choice[@]}" "$looped" \
      --line 320,0,320,360,middle --no-window --threads 2 --json "$scratch/summary.json" \
      >/dev/null
    python3 - "$detector" "$scratch/summary.json" "$(cat "$scratch/rss")" <<'PY'
import json, sys
s = json.load(open(sys.argv[2]))
line = s['lines'][0]
print(f"{sys.argv[1]:8s} frames {s['frames_processed']:6d}  peak RSS {int(sys.argv[3]) / 1024:7.1f} MiB  "
      f"{s['processing_fps']:6.1f} frames/s  middle {line['in']} in, {line['out']} out")
PY
    rm -f "$looped"
  done
done
