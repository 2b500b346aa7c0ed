#!/usr/bin/env bash
# Starts and stops the camera simulators the link's Wine tests talk to.
#   camsim_fixture.sh start CAMSIMD STATE_DIR WINE_TEST
#   camsim_fixture.sh stop STATE_DIR WINE_TEST
#   camsim_fixture.sh start-bridge CAMSIMD STATE_DIR PICTURES
#   camsim_fixture.sh stop-bridge STATE_DIR
# start: the camera (camsimd) on COM3, a second camsimd that never answers on COM1 (a port with
# no camera behind it), COM2 and every other port missing, COM14 a path the system refuses
# with "access denied" (what Windows says for a port another program holds; above COM9, so
# only its device-namespace name reaches it), COM5 a device that is no serial port. Writes
# STATE_DIR/ports.txt (key=value) for the tests, or only "error=<reason>" when it could not.
# start-bridge: one camera holding PICTURES pictures, reached only over the still-picture bridge;
# the prefix and its ports stay as they are, so it runs beside the other fixture. Its ports.txt
# has bridge, control and dump.
set -euo pipefail

# A failed start still exits 0 with the reason in the ports file: the tests then fail with it,
# where a failed fixture would only mark them as not run.
fail() {
  echo "camsim_fixture: $*" >&2
  if [ -n "${ports_file:-}" ]; then
    mkdir -p "$(dirname "$ports_file")"
    echo "error=$*" >"$ports_file"
    exit 0
  fi
  exit 1
}

# Waits for "ready" in a camsimd output file; prints nothing.
wait_ready() {
  local out=$1 pid=$2
  for _ in $(seq 1 200); do
    grep -qx ready "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "camsimd exited before it was ready: $(cat "$out" "$out.err" 2>/dev/null)"
    sleep 0.05
  done
  fail "camsimd did not say ready within 10 s"
}

field() { sed -n "s/^$1 //p" "$2" | head -n1; }

# One control command; prints the reply line.
control() {
  local port=$1; shift
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '%s\n' "$*" >&3
  local reply
  IFS= read -r -t 5 reply <&3 || reply="ERR no reply"
  exec 3>&- 3<&-
  printf '%s\n' "${reply%$'\r'}"
}

stop_camsimd() {
  local state=$1 name=$2
  [ -f "$state/$name.pid" ] || return 0
  local pid
  pid=$(cat "$state/$name.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/$name.pid"
}

# The camera's own lines of the ports file.
camera_ports() {
  echo "bridge=$(field bridge "$state/camera.out")"
  echo "control=$(field control "$state/camera.out")"
  echo "dump=Z:$(echo "$state/dump" | tr / '\\')"
}

# Writes the ports file whole, or not at all.
write_ports() {
  cat >"$ports_file.tmp"
  mv "$ports_file.tmp" "$ports_file"
}

start_camsimd() {
  local name=$1; shift
  local out=$state/$name.out
  "$camsimd" "$@" </dev/null >"$out" 2>"$out.err" &
  echo $! >"$state/$name.pid"
  wait_ready "$out" "$!"
}

case "${1:-}" in
  start)
    camsimd=$2 state=$3 wine_test=$4
    "$0" stop "$state" "$wine_test" >/dev/null 2>&1 || true
    rm -rf "$state"
    ports_file=$state/ports.txt
    [ -x "$camsimd" ] || fail "camsimd not found at '$camsimd': build the native tree's camsimd target (or point the CMake variable CAMSIMD at it); the link's Wine tests need it"
    mkdir -p "$state/dump" "$state/busy-port"
    start_camsimd camera --pictures 3 --dump-dir "$state/dump"
    start_camsimd decoy --pictures 0
    [ "$(control "$(field control "$state/decoy.out")" serial silent)" = OK ] || fail "decoy would not fall silent"
    prefix=$("$wine_test" --prefix)
    dosdevices=$prefix/dosdevices
    [ -d "$dosdevices" ] || fail "no Wine prefix at $prefix (the wine_server fixture makes it)"
    # Only the ports this fixture makes exist, so the port search meets no real device.
    find "$dosdevices" -maxdepth 1 -iname 'com*' -exec rm -f {} +
    ln -s "$(field serial "$state/camera.out")" "$dosdevices/com3"
    ln -s "$(field serial "$state/decoy.out")" "$dosdevices/com1"
    ln -s "$state/busy-port" "$dosdevices/com14"
    ln -s /dev/null "$dosdevices/com5"
    {
      echo "camera_port=3"
      echo "decoy_port=1"
      echo "busy_port=14"
      echo "missing_port=2"
      echo "not_serial_port=5"
      echo "decoy_control=$(field control "$state/decoy.out")"
      camera_ports
    } | write_ports
    ;;
  start-bridge)
    camsimd=$2 state=$3 pictures=$4
    stop_camsimd "$state" camera
    rm -rf "$state"
    ports_file=$state/ports.txt
    [ -x "$camsimd" ] || fail "camsimd not found at '$camsimd': build the native tree's camsimd target (or point the CMake variable CAMSIMD at it)"
    mkdir -p "$state/dump"
    start_camsimd camera --pictures "$pictures" --dump-dir "$state/dump"
    camera_ports | write_ports
    ;;
  stop-bridge)
    stop_camsimd "$2" camera
    ;;
  stop)
    state=$2 wine_test=$3
    for name in camera decoy; do stop_camsimd "$state" "$name"; done
    prefix=$("$wine_test" --prefix)
    for n in 1 3 5 14; do
      [ -L "$prefix/dosdevices/com$n" ] && rm -f "$prefix/dosdevices/com$n"
    done
    true
    ;;
  *)
    fail "usage: camsim_fixture.sh start CAMSIMD STATE_DIR WINE_TEST | stop STATE_DIR WINE_TEST | start-bridge CAMSIMD STATE_DIR PICTURES | stop-bridge STATE_DIR"
    ;;
esac
