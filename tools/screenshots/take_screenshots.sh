#!/usr/bin/env bash
# Takes the camera window's screenshots: starts Xvfb and a camera simulator, runs the screenshot
# program under wine64 with the X11 driver in a copy of the build tree's prefix (the tree's own
# keeps the null driver for the tests), and turns the bitmaps it writes into PNG files.
#   take_screenshots.sh WINE_TEST BIN_DIR CAMSIMD OUT_DIR
# WINE_TEST is the build tree's wine-test (for its prefix), BIN_DIR holds camera_screenshots.exe
# and the libraries it binds, OUT_DIR receives the PNG files (and keeps the prefix copy for the
# next run).
set -euo pipefail

wine_test=$1 bin=$2 camsimd=$3 out=$4

fail() {
  echo "screenshots: $*" >&2
  exit 1
}

command -v convert >/dev/null || fail "ImageMagick's convert is missing (scripts/bootstrap installs imagemagick)"
[ -x "$camsimd" ] || fail "camsimd not found at '$camsimd': build the native tree's camsimd (or set CAMSIMD)"
[ -f "$bin/camera_screenshots.exe" ] || fail "no camera_screenshots.exe in $bin"

mkdir -p "$out"
work=$out/work
rm -rf "$work"
mkdir -p "$work"

# shellcheck source=../../scripts/wine-display.sh
source "$(dirname "$(readlink -f "$0")")/../../scripts/wine-display.sh"
camsimd_pid=
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  [ -n "$camsimd_pid" ] && kill "$camsimd_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

# The prefix keeps the null driver for the tests: a copy with the X11 driver, made once, and
# always an Xvfb of our own, so the pictures do not depend on the user's screen.
wine_x11_prefix "$wine_test" "$out/prefix"
PICTORA_XVFB=1 wine_display "$work"
# The capture library the video shots go through, where the data source looks for it.
export WINEDLLOVERRIDES="twain_32=n,b;avicap32=n,b"
if [ -f "$bin/avicap32.dll" ]; then
  cp "$bin/avicap32.dll" "$WINEPREFIX/drive_c/windows/system32/avicap32.dll"
fi

# The camera: eight pictures, more than a row of the grid and less than all of it.
"$camsimd" --pictures 8 </dev/null >"$work/camsimd.out" 2>"$work/camsimd.err" &
camsimd_pid=$!
for _ in $(seq 1 200); do
  grep -qx ready "$work/camsimd.out" 2>/dev/null && break
  kill -0 "$camsimd_pid" 2>/dev/null || fail "camsimd exited: $(cat "$work/camsimd.err")"
  sleep 0.05
done
grep -qx ready "$work/camsimd.out" || fail "camsimd did not say ready within 10 s"
bridge=$(sed -n 's/^bridge //p' "$work/camsimd.out" | head -n1)
control=$(sed -n 's/^control //p' "$work/camsimd.out" | head -n1)

# The program beside the libraries it binds; it keeps its settings file in the work folder.
rm -f "$out"/*.png
# Bounded: a box waiting for an answer nobody gives must not hold the build.
PICTORA_STILL_BRIDGE=127.0.0.1:$bridge timeout 300 "$wine64" "$bin/camera_screenshots.exe" "$control" \
  "Z:$(echo "$work" | tr / '\\')" >"$work/program.log" 2>&1 || {
  cat "$work/program.log" >&2
  fail "camera_screenshots.exe failed"
}
cat "$work/program.log"
if [ -f "$bin/ruler_screenshots.exe" ]; then
  timeout 120 "$wine64" "$bin/ruler_screenshots.exe" "Z:$(echo "$work" | tr / '\\')" >"$work/ruler.log" 2>&1 || {
    cat "$work/ruler.log" >&2
    fail "ruler_screenshots.exe failed"
  }
  cat "$work/ruler.log"
fi

count=0
for bmp in "$work"/*.bmp; do
  [ -e "$bmp" ] || continue
  convert "$bmp" "$out/$(basename "${bmp%.bmp}").png"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "the program wrote no pictures"
echo "screenshots: $count pictures in $out"
