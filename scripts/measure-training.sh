#!/usr/bin/env bash
# Measures the trainer's figures: time and peak memory of cascade_train for
# HAAR BASIC and LBP at 24x24 with 1,000 positives and 2,000 negatives over
# 10 stages on 2 threads, a HAAR run with small buffers (values computed on
# the fly), and the HAAR and LBP split searches on 1 thread against 2
# (bench/trainer_bench).
#
#   scripts/measure-training.sh [BUILD_DIR] [POS.vec BG.txt]
#
# Without POS.vec and BG.txt a synthetic set is made with trainer_fixture.
# The build must have -DBUILD_TESTING=ON (for trainer_fixture) and, for the
# split-search figure, -DBUILD_BENCHMARKS=ON. Results go to standard output.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/measure-training.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ $# -ge 3 ]]; then
  vec=$(realpath "$2"); bg=$(realpath "$3")
else
  "$build/testing/support/trainer_fixture" "$work/set" 1100 300 24 24
  vec=$work/set/pos.vec; bg=$work/set/bg.txt
fi

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
run() {
  local name=$1; shift
  local out=$work/$name
  /usr/bin/time -f "%e %U %M" -o "$out.time" \
    "$build/training/cascade_train" -data "$out" -vec "$vec" -bg "$bg" \
    -numPos 1000 -numNeg 2000 -numStages 10 -w 24 -h 24 -numThreads 2 "$@" \
    > "$out.log" 2> "$out.err" || { cat "$out.err"; return 1; }
  read -r wall user rss < "$out.time"
  local stages
  stages=$(grep -c '^stage [0-9]*: [0-9]* weak' "$out.log" || true)
  printf '%-22s %6.1f s wall, %6.1f s user, peak %5d MB, %2d stages\n' \
    "$name" "$wall" "$user" $((rss / 1024)) "$stages"
  sed 's/^/    /' "$out.log"
}
run haar-basic -featureType HAAR -mode BASIC
run lbp -featureType LBP
run haar-small-buffers -featureType HAAR -precalcValBufSize 64 -precalcIdxBufSize 0
if cmp -s "$work/haar-basic/cascade.xml" "$work/haar-small-buffers/cascade.xml"; then
  echo "small buffers: same cascade.xml as the full table"
else
  echo "small buffers: cascade.xml DIFFERS from the full table"
fi

if [[ -x $build/bench/trainer_bench ]]; then
  "$build/bench/trainer_bench" --benchmark_filter=SplitSearch --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'SplitSearch/[12]/real_time_median'
fi
