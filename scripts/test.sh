#!/usr/bin/env bash
# Installs what is missing, then, through the CMake presets:
#   1. the ci build (warnings are errors, benchmarks on) and every test of it
#      with ctest: unit, window (each on its own virtual X display), the
#      benchmarks run once briefly, and the Debian package test;
#   2. the gallery check (scripts/gallery.sh --check): the screenshots in
#      docs/gallery must still match the programs;
#   3. the sanitize build (AddressSanitizer and UndefinedBehaviorSanitizer)
#      and its unit and library tests, on the sample data the ci build made.
# Arguments are passed to both ctest runs (e.g. -L unit, -R CarCount).
# QUILLMOR_SKIP_SANITIZERS=1 skips step 3, QUILLMOR_SKIP_GALLERY=1 step 2.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

started=$SECONDS
step() {
  echo "== $* ($((SECONDS - started)) s since start)"
}

step "ci build"
cmake --preset ci "${launcher[@]}"
cmake --build --preset ci -j"$jobs"
step "ci tests"
ctest --preset ci -j"$jobs" "$@"

if [ "${QUILLMOR_SKIP_GALLERY:-0}" != 1 ]; then
  step "gallery check"
  scripts/gallery.sh --check
fi

if [ "${QUILLMOR_SKIP_SANITIZERS:-0}" != 1 ]; then
  step "sanitize build"
  cmake --preset sanitize "${launcher[@]}"
  cmake --build --preset sanitize -j"$jobs"
  step "sanitize tests"
  ctest --preset sanitize -j"$jobs" "$@"
fi
step "all passed"
