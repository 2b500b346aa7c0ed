#!/usr/bin/env bash
# The camera simulator of the Camera Control dialog's tests: one camera reached over the
# still-picture bridge and over its serial line as COM<PORT> of the tree's Wine prefix.
#   control_camsim.sh start CAMSIMD STATE_DIR WINE_TEST PORT
#   control_camsim.sh stop STATE_DIR WINE_TEST PORT
# start writes STATE_DIR/camera.ini, section [camera]: bridge, control and serial_port, or
# error=<reason> when the camera could not be started.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bridge_fixture=$here/../../link/tests/camsim_fixture.sh

case "${1:-}" in
  start)
    camsimd=$2 state=$3 wine_test=$4 port=$5
    "$bridge_fixture" start-bridge "$camsimd" "$state" 0
    ini=$state/camera.ini
    if grep -q '^error=' "$state/ports.txt"; then
      { echo "[camera]"; grep '^error=' "$state/ports.txt"; } >"$ini"
      exit 0
    fi
    prefix=$("$wine_test" --prefix)
    serial=$(sed -n 's/^serial //p' "$state/camera.out" | head -n1)
    if [ ! -d "$prefix/dosdevices" ] || [ -z "$serial" ]; then
      printf '[camera]\nerror=no Wine prefix at %s or no serial line of the camera\n' "$prefix" >"$ini"
      exit 0
    fi
    ln -sfn "$serial" "$prefix/dosdevices/com$port"
    { echo "[camera]"; grep -E '^(bridge|control)=' "$state/ports.txt"; echo "serial_port=$port"; } >"$ini"
    ;;
  stop)
    state=$2 wine_test=$3 port=$4
    "$bridge_fixture" stop-bridge "$state"
    prefix=$("$wine_test" --prefix)
    [ -L "$prefix/dosdevices/com$port" ] && rm -f "$prefix/dosdevices/com$port"
    true
    ;;
  *)
    echo "usage: control_camsim.sh start CAMSIMD STATE_DIR WINE_TEST PORT | stop STATE_DIR WINE_TEST PORT" >&2
    exit 1
    ;;
esac
