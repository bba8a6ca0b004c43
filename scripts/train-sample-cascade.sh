#!/usr/bin/env bash
# Trains the sample vehicle cascade, data/cars.xml, from the synthetic vehicle
# set that the build makes (BUILD_DIR/sample-data/vehicles), checks that it
# comes out byte for byte as the one kept in data/, and measures it on the
# set's held-out test pictures. Training is deterministic: the same set gives
# the same cascade whatever the number of threads. About two and a half
# minutes on 2 cores; the cascade is left in BUILD_DIR/sample-cascade/cascade/.
#
#   scripts/train-sample-cascade.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
set_dir=$build/sample-data/vehicles
work=$build/sample-cascade
cmake --build "$build" --target cascade_samples cascade_train cascade_eval sample_data
rm -rf "$work"
mkdir -p "$work"

# Boxes with road round each vehicle (a twelfth of its length), in the
# vehicles' shape seen from above. The background runs out after 15 stages:
# the trainer says so and writes the cascade of those.
"$build/training/cascade_samples" -info "$set_dir/info.txt" -vec "$work/cars.vec" -w 28 -h 16
"$build/training/cascade_train" -data "$work/cascade" -vec "$work/cars.vec" -bg "$set_dir/bg.txt" \
  -numPos 19500 -numNeg 5600 -numStages 25 -minHitRate 0.999 -w 28 -h 16 -featureType LBP
if cmp -s "$work/cascade/cascade.xml" data/cars.xml; then
  echo "the cascade is data/cars.xml, byte for byte"
else
  echo "the cascade differs from data/cars.xml" >&2
  status=1
fi
for neighbours in 1 3; do
  echo "held-out test pictures, -minNeighbors $neighbours:"
  "$build/training/cascade_eval" -cascade "$work/cascade/cascade.xml" -info "$set_dir/test.txt" \
    -minNeighbors "$neighbours"
done
exit "${status:-0}"
