#!/usr/bin/env bash
# Trains a vehicle cascade from the synthetic vehicle set that the build
# makes (build/sample-data/vehicles) and measures it on the set's held-out
# test pictures: the three training programs end to end on the sample data.
# The cascade is left in BUILD_DIR/sample-cascade/cascade/cascade.xml.
# Training is deterministic: the same build gives the same cascade, byte for
# byte, whatever the number of threads.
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

"$build/training/cascade_samples" -info "$set_dir/info.txt" -vec "$work/cars.vec" -w 32 -h 16
"$build/training/cascade_train" -data "$work/cascade" -vec "$work/cars.vec" -bg "$set_dir/bg.txt" \
  -numPos 1150 -numNeg 2300 -numStages 16 -w 32 -h 16 -featureType LBP
for neighbours in 1 3; do
  echo "held-out test pictures, -minNeighbors $neighbours:"
  "$build/training/cascade_eval" -cascade "$work/cascade/cascade.xml" -info "$set_dir/test.txt" \
    -minNeighbors "$neighbours"
done
