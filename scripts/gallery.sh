#!/usr/bin/env bash
# scripts/gallery.sh [--check]
#
# A screenshot of every program's window on the sample data, taken on a
# virtual X server (testing/harness/window_shot) from the programs of the ci build
# (built here when missing):
#   scripts/gallery.sh           writes them to docs/gallery/ (commit them);
#   scripts/gallery.sh --check   takes them afresh into build/ci/gallery/ and
#                                fails when one no longer matches its picture
#                                in docs/gallery/ (testing/harness/picture_diff, within
#                                a tolerance), leaving a copy with the
#                                differing pixels in red beside it.
# Without --check it also takes the station's dashboard for the README
# (docs/station_dashboard.png, docs/station_line_editor.png; station_shots)
# and cascade_annotate labelling by class (docs/cascade_annotate_classes.png;
# annotate_shot).
# Windows that wait for a key are taken once they keep still; video windows
# show their last frame, taken as the window closes at the end of the video.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

gallery=docs/gallery
build=build/ci
out=$build/gallery
# A pixel differs when a channel is off by more than this...
level=24
# ...and a picture is stale when more than this share of its pixels differ.
still_share=0.001
# A video's last frame is taken as its window closes, at times a frame or two
# early: its pixels may match their like up to 8 pixels away (what the sample
# vehicles move in about two frames), so only what is missing, added or
# recoloured counts.
video_radius=8
video_share=0.0025

[ -f "$build/CMakeCache.txt" ] || cmake --preset ci >/dev/null
cmake --build --preset ci >/dev/null

rm -rf "$out"
mkdir -p "$out/logs"
samples=$build/sample-data

export XDG_RUNTIME_DIR="$out/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ server <&3
read -r number <&3
export DISPLAY=":$number"
trap 'kill "$server" 2>/dev/null || true' EXIT
# The pointer away from every window, so no status bar shows a pixel's value.
xdotool mousemove 1919 1079

# still [-C DIR] NAME=TITLE... -- COMMAND...: runs COMMAND (in DIR), takes
# each window TITLE as NAME.png once it keeps still, then ends the program.
still() {
  local dir=.
  if [ "$1" = -C ]; then
    dir=$2
    shift 2
  fi
  local shots=()
  while [ "$1" != -- ]; do
    shots+=("$1")
    shift
  done
  shift
  local name=${shots[0]%%=*}
  (cd "$dir" && exec "$@") >"$out/logs/$name.txt" 2>&1 &
  local program=$!
  local shot status=0
  for shot in "${shots[@]}"; do
    build/ci/testing/harness/window_shot --still "${shot#*=}" "$out/${shot%%=*}.png" 60 || status=1
  done
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  return "$status"
}

# video NAME=TITLE -- COMMAND...: runs COMMAND to its end and takes the last
# picture its window TITLE showed as NAME.png.
video() {
  local shot=$1
  shift 2
  build/ci/testing/harness/window_shot "${shot#*=}" "$out/${shot%%=*}.png" 60 &
  local taker=$!
  "$@" >"$out/logs/${shot%%=*}.txt" 2>&1 || true
  wait "$taker"
}

# One line per window: what it is called in the gallery, its title, and the
# program on its sample data.
video car_count=video -- "$build/vehicles/car_count" "$samples/cars.xml" "$samples/road.avi"
still flow_track=QuillmorTEST -- "$build/flow/flow_track_sampled"
still flow_arrows="Optical Flow" -- "$build/flow/flow_arrows_sampled"
video clip_play=MyVideo -- "$build/playback/clip_play_sampled"
video road_play="Quillmor Original" -- "$build/playback/road_play_sampled"
# The sample clip stands in for the camera.
video camera_play=MyVideo -- "$build/playback/camera_play_from_file"
still -C "$samples/picture_view" picture_view=MyWindow -- "$PWD/$build/still/picture_view"
still canvas_view=MyWindow -- "$build/still/canvas_view"
still cluster_boxes=clusters cluster_boxes_contours=Contours -- "$build/clusters/cluster_boxes"
still enclose_shapes="rect & circle" -- "$build/shapes/enclose_shapes"
still corner_pick=Image -- "$build/corners/corner_pick" "$samples/street.jpg"
video traffic_count=traffic_count -- "$build/counting/traffic_count" "$samples/cars.xml" \
  "$samples/traffic_twoway.avi" --line 320,0,320,360,middle --line 480,180,480,320,south
# The other detectors: the motion detector on a scene of its own (with the
# mask over its swaying leaves), and a network, which here is a test model
# whose answer is one fixed "car" box (no real weights ship with the suite).
# These runs are fast enough that the window's last picture may be taken a
# few frames early: each video's last frame, held for two seconds, makes
# those frames alike.
held() {
  ffmpeg -loglevel error -y -i "$samples/$1.avi" -vf tpad=stop_mode=clone:stop_duration=2 \
    -c:v mjpeg -q:v 2 "$out/$1-held.avi"
  echo "$out/$1-held.avi"
}
video traffic_count_motion=traffic_count -- "$build/counting/traffic_count" --detector motion \
  --mask "$samples/motion_platoon.mask.png" "$(held motion_platoon)" \
  --line 320,120,320,350,middle
car=$(python3 -c 'print(",".join(["0.9" if i == 2 else "0" for i in range(80)]))')
/usr/bin/python3 testing/support/make_test_models.py onnx "$out/car.onnx" --layout v8 \
  --classes 80 --box "420,375,110,60,$car"
video traffic_count_dnn=traffic_count -- "$build/counting/traffic_count" \
  --detector "dnn:$out/car.onnx" --keep car "$(held road)"

if [ "$check" = 0 ]; then
  mkdir -p "$gallery"
  rm -f "$gallery"/*.png
  cp "$out"/*.png "$gallery"/
  echo "gallery: $(ls "$gallery"/*.png | wc -l) pictures in $gallery"
  # The station's dashboard in headless Chromium, for the README. A live
  # page (its clock, counts and pictures never the same twice): taken here,
  # never checked.
  "$build/testing/support/station_shots" docs
  "$build/testing/harness/annotate_shot" docs/cascade_annotate_classes.png
  exit 0
fi

stale=0
for expected in "$gallery"/*.png; do
  name=$(basename "$expected" .png)
  [ -f "$out/$name.png" ] || {
    echo "gallery: $expected has no program any more" >&2
    stale=1
    continue
  }
done
for taken in "$out"/*.png; do
  name=$(basename "$taken" .png)
  expected=$gallery/$name.png
  if [ ! -f "$expected" ]; then
    echo "gallery: no $expected yet; run scripts/gallery.sh and commit it" >&2
    stale=1
    continue
  fi
  tolerance=(--share "$still_share")
  if grep -q "^video $name=" "$0"; then
    tolerance=(--share "$video_share" --radius "$video_radius")
  fi
  build/ci/testing/harness/picture_diff "$expected" "$taken" --level "$level" "${tolerance[@]}" \
    --marked "$out/$name.diff.png" || stale=1
done
if [ "$stale" != 0 ]; then
  echo "gallery: stale; compare $out with $gallery (differences in red in *.diff.png)," \
    "then run scripts/gallery.sh and commit docs/gallery" >&2
  exit 1
fi
echo "gallery: every picture in $gallery matches its program"
