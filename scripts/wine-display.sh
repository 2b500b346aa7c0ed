# Sourced by the programs that show real windows under Wine (the demo, the screenshots): a
# display and a Wine prefix with the X11 driver.
#   wine_x11_prefix TREE_WINE_TEST PREFIX   a copy of the build tree's prefix with the X11
#                                           driver, made once; exports WINEPREFIX and friends
#   wine_display LOG_DIR                    the user's display when there is one, else an Xvfb
#                                           of our own; exports DISPLAY, sets xvfb_pid
# Both call `fail` (defined by the caller) on errors.

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

wine_x11_prefix() {
  local wine_test=$1 prefix=$2
  [ -x "$wine64" ] || fail "wine64 is missing (scripts/bootstrap installs it)"
  export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
  [ -f "$WINEPREFIX/.ready" ] && return 0
  local source_prefix
  source_prefix=$("$wine_test" --prefix)
  # Made on first use of the tree's launcher.
  [ -f "$source_prefix/.ready" ] || "$wine_test" cmd /c exit >/dev/null 2>&1 || true
  [ -f "$source_prefix/.ready" ] || fail "no Wine prefix at $source_prefix"
  rm -rf "$WINEPREFIX"
  cp -a "$source_prefix" "$WINEPREFIX"
  rm -f "$WINEPREFIX/.ready"
  "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f >/dev/null 2>&1
  # No window manager runs on Xvfb: Wine draws the captions and frames into the windows itself.
  "$wine64" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
  "$wineserver" -w
  touch "$WINEPREFIX/.ready"
}

xvfb_pid=
wine_display() {
  local logs=$1
  if [ -n "${DISPLAY:-}" ] && [ "${PICTORA_XVFB:-0}" != 1 ]; then
    return 0
  fi
  command -v Xvfb >/dev/null || fail "Xvfb is missing (scripts/bootstrap installs xvfb)"
  # The first number without a server.
  local n display=
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      display=$n
      break
    fi
  done
  [ -n "$display" ] || fail "no free X display number"
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 200); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$logs/xvfb.log")"
    sleep 0.05
  done
  [ -e "/tmp/.X11-unix/X$display" ] || fail "Xvfb did not open display :$display within 10 s"
  export DISPLAY=:$display
}
