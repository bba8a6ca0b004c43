#!/usr/bin/env bash
# Trains the vehicle cascade of the sample road video, data/cars.xml, from the
# synthetic vehicle set that the build makes (build/sample-data/vehicles), and
# measures it on the set's held-out test pictures. Training is deterministic:
# the same build gives the same cascade, byte for byte.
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
  -numPos 1150 -numNeg 2300 -numStages 18 -w 32 -h 16 -featureType LBP
"$build/training/cascade_eval" -cascade "$work/cascade/cascade.xml" -info "$set_dir/test.txt"

cp "$work/cascade/cascade.xml" data/cars.xml
echo "data/cars.xml replaced; rebuild to put it into the sample data"
