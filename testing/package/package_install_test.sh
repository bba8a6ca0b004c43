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

# The counting station as a service. Its unit: the station on the
# configuration in /etc/quillmor, as its own user, restarted when it fails,
# reloaded by SIGHUP, confined to its data and configuration folders.
unit=$root$prefix/lib/systemd/system/quillmor-station.service
[ -f "$unit" ] || fail "the station's unit is missing ($unit)"
for want in "ExecStart=$prefix/bin/traffic_station /etc/quillmor/station.toml" \
  'ExecReload=/bin/kill -HUP $MAINPID' "ExecReload=$prefix/bin/traffic_station --check /etc/quillmor/station.toml" \
  User=quillmor StateDirectory=quillmor Restart=on-failure \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  "ReadWritePaths=/var/lib/quillmor /etc/quillmor" WantedBy=multi-user.target; do
  grep -qxF -- "$want" "$unit" || fail "the station's unit lacks the line $want"
done
if command -v systemd-analyze >/dev/null; then
  # Checked as installed, its program where the scratch root has it.
  mkdir -p "$scratch/unit"
  sed "s|^\(Exec[A-Za-z]*\)=$prefix/bin/|\1=$bin/|" "$unit" >"$scratch/unit/quillmor-station.service"
  # It exits 0 on a value it ignores, with a line about it: any line fails.
  systemd-analyze verify --man=no "$scratch/unit/quillmor-station.service" >"$scratch/verify.log" 2>&1 ||
    fail "systemd-analyze verify refused the unit: $(cat "$scratch/verify.log")"
  [ ! -s "$scratch/verify.log" ] || fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
fi

# The network's hub beside it: its unit runs the hub on its configuration in
# /etc/quillmor as the same user, restarted when it fails, confined.
hubunit=$root$prefix/lib/systemd/system/quillmor-hub.service
[ -f "$hubunit" ] || fail "the hub's unit is missing ($hubunit)"
for want in "ExecStart=$prefix/bin/traffic_hub /etc/quillmor/hub.toml" User=quillmor Restart=on-failure \
  NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes WantedBy=multi-user.target; do
  grep -qxF -- "$want" "$hubunit" || fail "the hub's unit lacks the line $want"
done
if command -v systemd-analyze >/dev/null; then
  sed "s|^\(Exec[A-Za-z]*\)=$prefix/bin/|\1=$bin/|" "$hubunit" >"$scratch/unit/quillmor-hub.service"
  systemd-analyze verify --man=no "$scratch/unit/quillmor-hub.service" >"$scratch/verify-hub.log" 2>&1 ||
    fail "systemd-analyze verify refused the hub's unit: $(cat "$scratch/verify-hub.log")"
  [ ! -s "$scratch/verify-hub.log" ] || fail "systemd-analyze verify: $(cat "$scratch/verify-hub.log")"
fi
# Its example configuration is sound as installed, and its manual page names
# its service.
hubexample=$root/etc/quillmor/hub.toml
[ -f "$hubexample" ] || fail "the hub's example configuration is missing ($hubexample)"
"$bin/traffic_hub" --check "$hubexample" >"$scratch/hub-check.out" 2>&1 ||
  fail "the hub's example configuration is not sound: $(cat "$scratch/hub-check.out")"
zcat "$man/traffic_hub.1.gz" | grep -qF 'quillmor\-hub' || fail "the hub's manual page does not name its service"

# The example configuration is a conffile, and the maintainer scripts that
# make the station's user are in the package and sound.
dpkg-deb -e "$deb" "$scratch/control"
for conffile in /etc/quillmor/station.toml /etc/quillmor/hub.toml; do
  grep -qxF "$conffile" "$scratch/control/conffiles" || fail "$conffile is not a conffile"
done
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "the package has no $script"
  sh -n "$scratch/control/$script" || fail "$script is not sound shell"
done
grep -q "adduser --system" "$scratch/control/postinst" || fail "postinst makes no system user"
[[ $(dpkg-deb -f "$deb" Depends) == *adduser* ]] || fail "Depends lacks adduser"

# The installed station starts on the example configuration as installed,
# only listening on a free port and keeping its files in the scratch folder,
# and counts the installed sample video into its database.
example=$root/etc/quillmor/station.toml
[ -f "$example" ] || fail "the example configuration is missing ($example)"
grep -qx 'data = "/var/lib/quillmor"' "$example" || fail "the example keeps its data elsewhere"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e "s|^listen = .*|listen = \"127.0.0.1:$port\"|" -e "s|^data = .*|data = \"$scratch/station-data\"|" \
  -e "s|$prefix/share/quillmor/|$data/|g" "$example" >"$scratch/station.toml"
"$bin/traffic_station" --check "$scratch/station.toml" >"$scratch/check.out" 2>&1 ||
  fail "the example configuration is not sound: $(cat "$scratch/check.out")"
"$bin/traffic_station" "$scratch/station.toml" 2>"$scratch/station.err" &
station=$!
state=""
for _ in $(seq 600); do
  state=$(python3 -c 'import json, sys, urllib.request
cameras = json.load(urllib.request.urlopen("http://127.0.0.1:%s/api/cameras" % sys.argv[1], timeout=5))
print(" ".join(c["name"] + ":" + c["state"] for c in cameras))' "$port" 2>/dev/null) || true
  [[ $state == *:ended || $state == *:failed ]] && break
  kill -0 "$station" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$station" 2>/dev/null || true
status=0
wait "$station" || status=$?
[ "$status" = 0 ] || fail "the installed station ended with status $status: $(cat "$scratch/station.err")"
[ "$state" = sample:ended ] ||
  fail "the example's camera did not count to the end (${state:-no answer}): $(cat "$scratch/station.err")"
[ -s "$scratch/station-data/station.db" ] || fail "the station made no database"
crossings=$(($(wc -l <"$scratch/station-data/sample/crossings.csv") - 1))
[ "$crossings" -gt 0 ] || fail "the example's camera counted no crossing"
grep -q "serving http://127.0.0.1:$port/ with 1 camera" "$scratch/station.err" ||
  fail "the station did not say where it serves: $(cat "$scratch/station.err")"
zcat "$man/traffic_station.1.gz" | grep -qF 'quillmor\-station.service' ||
  fail "the station's manual page does not name its service"

echo "package_install_test: $(basename "$deb") holds $programs programs; installed car_count printed $lines counts; the example station counted $crossings crossings"
