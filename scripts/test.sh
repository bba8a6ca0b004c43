#!/usr/bin/env bash
# Installs what is missing, builds the suite with its tests, and runs every
# test with ctest; then does the same in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (skip that with QUILLMOR_SKIP_SANITIZERS=1).
# Each window test starts its own virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" "$@"

if [ "${QUILLMOR_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
    -DQUILLMOR_SANITIZE=ON
  cmake --build build-sanitize -j"$jobs"
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs" "$@"
fi
