#!/usr/bin/env bash
# package_install_test.sh BUILD SCRATCH PREFIX CPACK
#
# Makes the Debian package of the build tree BUILD with CPACK, unpacks it into
# a scratch root under SCRATCH (dpkg -x, nothing touches the machine), checks
# what it holds, and runs the installed car_count on the installed sample data
# without a display. PREFIX is the installation prefix the build was
# configured with.
set -euo pipefail
build=$1 scratch=$2 prefix=$3 cpack=$4

fail() {
  echo "package_install_test: $*" >&2
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
if ! (cd "$scratch" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not make the package (log above)"
fi
packages=("$scratch"/out/*.deb)
[ ${#packages[@]} = 1 ] && [ -f "${packages[0]}" ] || fail "expected one .deb in $scratch/out"
deb=${packages[0]}

# Dependencies come from the linked libraries, not from a hand-kept list.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libopencv-core libopencv-highgui libopencv-objdetect libjs-chart.js; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

root=$scratch/root
dpkg -x "$deb" "$root"
bin=$root$prefix/bin
data=$root$prefix/share/quillmor
doc=$root$prefix/share/doc/quillmor
man=$root$prefix/share/man/man1

# Every installed program has a manual page that renders without a warning.
programs=0
for program in "$bin"/*; do
  name=$(basename "$program")
  page=$man/$name.1.gz
  [ -f "$page" ] || fail "$name has no manual page ($page)"
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "manual page of $name: $warnings"
  zcat "$page" | grep -q "^\.TH ${name^^} 1" || fail "manual page of $name has no .TH ${name^^} 1 line"
  programs=$((programs + 1))
done
[ "$programs" -ge 11 ] || fail "only $programs programs in $bin"

# The batch scripts' helpers live with the data, not among the user's programs.
for file in count-task local-cluster quillmor_batch.py; do
  [ -f "$data/batch/$file" ] || fail "$file missing from $data/batch"
  [ ! -e "$bin/$file" ] || fail "$file installed among the programs in $bin"
done

for file in cars.avi road.avi cars.xml clip_play/traffic.mp4 flow_arrows/optical_flow_input.avi \
  picture_view/MyPic.JPG street.jpg; do
  [ -s "$data/$file" ] || fail "sample file $file missing from $data"
done
[ ! -e "$data/.made" ] || fail "the build's stamp file was installed"
[ -s "$doc/README.md" ] || fail "README.md missing from $doc"
grep -q "MIT License" "$doc/copyright" || fail "licence missing from $doc/copyright"

# The programs with compiled-in videos look for them where the package puts them.
for program in flow_track flow_arrows clip_play road_play; do
  grep -q -a "$prefix/share/quillmor/" "$bin/$program" ||
    fail "$program does not look for its video in $prefix/share/quillmor"
done

# The installed car_count, headless, counts the installed road video as the
# built one does.
run_car_count() {
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/runtime" \
    "$@" "$data/cars.xml" "$data/road.avi"
}
mkdir -m 700 -p "$scratch/runtime"
status=0
run_car_count "$bin/car_count" >"$scratch/installed.txt" 2>"$scratch/installed.err" || status=$?
[ "$status" = 0 ] || fail "installed car_count ended with status $status: $(cat "$scratch/installed.err")"
lines=$(grep -c '^Total: [0-9]* cars$' "$scratch/installed.txt" || true)
[ "$lines" -gt 100 ] || fail "installed car_count printed $lines counts"
run_car_count "$build/vehicles/car_count" >"$scratch/built.txt" 2>/dev/null
cmp -s "$scratch/installed.txt" "$scratch/built.txt" ||
  fail "installed and built car_count disagree (see $scratch/installed.txt, $scratch/built.txt)"
# The installed traffic_report makes a report with the installed Chart.js in it.
printf '{"video": "road.avi", "lines": [{"name": "line1", "in": 3, "out": 4}]}\n' >"$scratch/summary.json"
"$bin/traffic_report" "$scratch/summary.json" >/dev/null 2>"$scratch/report.err" ||
  fail "installed traffic_report failed: $(cat "$scratch/report.err")"
grep -q "Chart.js v" "$scratch/summary.html" || fail "the report holds no Chart.js"

echo "package_install_test: $(basename "$deb") holds $programs programs; installed car_count printed $lines counts"
