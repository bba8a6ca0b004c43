#!/usr/bin/env bash
# Trains a vehicle cascade for one camera from its own video and measures it:
# the whole loop after the annotation.
#
#   scripts/train-from-video.sh VIDEO DIR [traffic_count options...]
#   scripts/train-from-video.sh -classes LIST VIDEO DIR [traffic_count options...]
#
# Installed as train-from-video (see its manual page).
# DIR is a folder made by cascade_annotate on VIDEO (pictures/, info.txt,
# bg.txt). The loop, each step timed:
#   1. cascade_negatives: the road without vehicles, from the video and from
#      the annotated frames with their vehicles painted out;
#   2. every fifth annotated picture is held out; cascade_samples cuts the
#      boxes of the others into a sample file, each box with road round it
#      and in five positions (see below);
#   3. cascade_train trains the cascade (LBP unless FEATURE_TYPE=HAAR);
#   4. cascade_eval measures it on the held-out pictures;
#   5. traffic_count counts the whole video with it (the options after DIR,
#      e.g. --line, go to traffic_count).
# Everything goes into DIR/train/; the cascade is DIR/train/cascade/cascade.xml.
# The programs are taken from BUILD_DIR (a build folder) when it is set,
# otherwise from PATH. Settings: SAMPLE_W and SAMPLE_H (the cascade's window,
# default 32 x 16, for vehicles twice as long as wide), NUM_NEG (1500),
# NUM_STAGES (14), MIN_NEIGHBORS (3, for the evaluation as for the count),
# THREADS (2).
#
# With -classes LIST (such as car,van,lorry,bus,bicycle,person) the loop
# tells road users apart by kind instead, with the motion detector finding
# them:
#   1. cascade_annotate -classes LIST -propose motion, when DIR has no
#      labels.csv yet (a window: mark and class the boxes, then close it);
#   2. track_classifier_train learns the classes from DIR/labels.csv
#      (with CALIBRATION=FILE, sizes in metres too);
#   3. traffic_count --detector motion --classifier counts the whole video
#      by class.
# The model is DIR/train/classes.yml.
set -euo pipefail
me=$(basename "$0")
classes=
if [[ ${1:-} == -classes ]]; then
  [[ $# -ge 2 && -n $2 ]] || { echo "$me: -classes needs a list of classes, such as car,van,bus" >&2; exit 2; }
  classes=$2
  shift 2
fi
if [[ $# -lt 2 ]]; then
  echo "usage: $me [-classes LIST] VIDEO DIR [traffic_count options...]" >&2
  exit 2
fi
video=$1 dir=$2
shift 2
[[ -r $video ]] || { echo "$me: cannot read the video $video" >&2; exit 1; }
[[ -n $classes || -r $dir/info.txt ]] || {
  echo "$me: $dir/info.txt is missing: annotate first (cascade_annotate -video $video -out $dir)" >&2
  exit 1
}
tool() {
  if [[ -n ${BUILD_DIR:-} ]]; then
    case $1 in
      traffic_count) echo "$BUILD_DIR/counting/$1" ;;
      track_classifier_train) echo "$BUILD_DIR/classify/$1" ;;
      *) echo "$BUILD_DIR/training/$1" ;;
    esac
  else
    echo "$1"
  fi
}
w=${SAMPLE_W:-32} h=${SAMPLE_H:-16}
threads=${THREADS:-2}
neighbours=${MIN_NEIGHBORS:-3}
work=$dir/train
rm -rf "$work"
mkdir -p "$work"

# Runs a step, prints its output, then its wall time.
step() {
  local name=$1; shift
  echo "== $name: $*"
  /usr/bin/time -f "%e" -o "$work/$name.time" "$@" 2>&1 | tee "$work/$name.log"
  echo "time: $name $(cat "$work/$name.time") s"
}

echo "start: $(date -u +%H:%M:%S) on $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ -n $classes ]]; then
  if [[ ! -e $dir/labels.csv ]]; then
    echo "== annotate: mark and class the road users, then close the window"
    "$(tool cascade_annotate)" -video "$video" -out "$dir" -classes "$classes" -propose motion
  fi
  calibration=()
  if [[ -n ${CALIBRATION:-} ]]; then calibration=(-calibration "$CALIBRATION"); fi
  step classifier "$(tool track_classifier_train)" -labels "$dir" -out "$work/classes.yml" "${calibration[@]}"
  if [[ -n ${CALIBRATION:-} ]]; then calibration=(--calibration "$CALIBRATION"); fi
  step count "$(tool traffic_count)" --detector motion --classifier "$work/classes.yml" "$video" --no-window \
    --threads "$threads" --json "$work/counts.json" "${calibration[@]}" "$@"
  echo "end: $(date -u +%H:%M:%S)"
  exit 0
fi

step negatives "$(tool cascade_negatives)" -video "$video" -out "$work/negatives" -annotations "$dir"

# Lists for the training folder: paths made relative to it. Every fifth
# picture of the annotation list is held out for the evaluation.
{ grep -v '^[[:space:]]*\(#\|$\)' "$dir/info.txt" || true; } | sed 's|^|../|' |
  awk -v train="$work/train.txt" -v test="$work/held-out.txt" \
    '{ if (NR % 5 == 0) print > test; else print > train }'
{
  sed 's|^|negatives/|' "$work/negatives/bg.txt"
  if [[ -s $dir/bg.txt ]]; then sed 's|^|../|' "$dir/bg.txt"; fi
} > "$work/bg.txt"
echo "lists: $(wc -l < "$work/train.txt") pictures to train on, $(wc -l < "$work/held-out.txt") held out, $(wc -l < "$work/bg.txt") background pictures"

# Each box is grown by a twelfth of its size on every side (the road round
# a vehicle is part of what the cascade learns) and cut five times: in
# place, and shifted by 2 pixels left, right, up and down. The search meets
# a vehicle only at the positions and scales of its grid, never exactly on
# the box a person drew; a cascade trained on exact boxes alone misses most
# vehicles it was not trained on (on the loop test's street: recall 0.10
# against 0.98). Boxes that then reach outside the picture are skipped.
awk '{
  n = $2; boxes = ""; count = 0
  for (i = 0; i < n; i++) {
    x = $(3 + 4 * i); y = $(4 + 4 * i); w = $(5 + 4 * i); h = $(6 + 4 * i)
    mx = int(w / 12 + 0.5); my = int(h / 12 + 0.5)
    split("0 0 -2 0 2 0 0 -2 0 2", d, " ")
    for (j = 0; j < 5; j++) {
      boxes = boxes " " (x - mx + d[2 * j + 1]) " " (y - my + d[2 * j + 2]) " " (w + 2 * mx) " " (h + 2 * my)
      count++
    }
  }
  print $1 " " count boxes
}' "$work/train.txt" > "$work/samples.txt"

step samples "$(tool cascade_samples)" -info "$work/samples.txt" -vec "$work/positives.vec" -w "$w" -h "$h"
samples=$(sed -n 's/^wrote \([0-9]*\) samples.*/\1/p' "$work/samples.log")
# Each stage may pass over a few positives its predecessors reject: ask for
# nine in ten.
num_pos=$((samples * 9 / 10))
step train "$(tool cascade_train)" -data "$work/cascade" -vec "$work/positives.vec" -bg "$work/bg.txt" \
  -numPos "$num_pos" -numNeg "${NUM_NEG:-1500}" -numStages "${NUM_STAGES:-14}" -w "$w" -h "$h" \
  -featureType "${FEATURE_TYPE:-LBP}" -minHitRate 0.995 -maxFalseAlarmRate 0.5 -numThreads "$threads"
step evaluate "$(tool cascade_eval)" -cascade "$work/cascade/cascade.xml" -info "$work/held-out.txt" \
  -minNeighbors "$neighbours"
step count "$(tool traffic_count)" "$work/cascade/cascade.xml" "$video" --no-window \
  --threads "$threads" --min-neighbors "$neighbours" --json "$work/counts.json" "$@"
echo "end: $(date -u +%H:%M:%S)"
