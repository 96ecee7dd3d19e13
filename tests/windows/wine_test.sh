#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvisp-cli.exe and the Win32 serial back end under wine, on a COM port that wine maps to
# tarvisp-sim's pseudo-terminal (registry key HKLM\Software\Wine\Ports). COM12: a port number
# that only opens as \\.\COM12.
# Usage: wine_test.sh WINE TARVISP-SIM TARVISP-CLI.EXE DEVICE_WIN32_TESTS.EXE FILE.hex WORKDIR
# WINEPREFIX must name the wine prefix to use; its COM12 is mapped to WORKDIR/COM12, a link that
# each simulator run points at its own terminal.
set -eu
wine=$1 sim=$2 cli=$3 porttests=$4 hex=$5 work=$6
: "${WINEPREFIX:?names the wine prefix whose COM12 this test maps}"
port=COM12
link="$work/$port"
mkdir -p "$work"
simpid=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
stop_sim() {
  [ -n "$simpid" ] || return 0
  kill "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  simpid=""
}
trap stop_sim EXIT

# Wine reads the key when it starts: after a change, restart it. Its background programs must
# not keep this test's output open.
mapped=$("$wine" reg query 'HKLM\Software\Wine\Ports' /v "$port" 2>/dev/null || true)
case "$mapped" in
  *"$link"*) ;;
  *)
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v "$port" /d "$link" /f >/dev/null
    wineserver -k || true
    wineserver -w
    wineserver -p >/dev/null 2>&1 </dev/null
    "$wine" wineboot >/dev/null 2>&1 </dev/null
    ;;
esac

# Starts tarvisp-sim with the given options and points the port's link at its terminal.
start_sim() {
  rm -f "$work/sim.out"
  "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  simpid=$!
  tries=0
  until grep -q '^/' "$work/sim.out" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "tarvisp-sim printed no terminal: $(cat "$work/sim.err")"
    sleep 0.05
  done
  ln -sfn "$(head -n 1 "$work/sim.out")" "$link"
}

echo "== the Win32 back end on $port"
start_sim
TARVISP_TEST_COM=$port "$wine" "$porttests" --gtest_filter='Win32PortTest.*:Com/LineConformance/*' ||
  fail "the port tests failed"
stop_sim

echo "== tarvisp-cli.exe programs and verifies on $port"
start_sim --dump "$work/flash.hex"
"$wine" "$cli" --port "$port" --progress none program "$hex" >"$work/out" 2>"$work/err" ||
  fail "program exited $?: $(cat "$work/out" "$work/err")"
grep -q "Verify Flash OK" "$work/out" || fail "no verify after program: $(cat "$work/out")"
printf ':0100000055AA\r\n:00000001FF\r\n' >"$work/other.hex"
code=0
"$wine" "$cli" --port "$port" --progress none verify "$work/other.hex" >"$work/out" 2>"$work/err" ||
  code=$?
[ "$code" = 4 ] || fail "verify against another file exited $code, not 4: $(cat "$work/err")"
stop_sim

# The simulator's own flash, not only what tarvisp-cli.exe read back, holds the file.
flat() { srec_cat "$1" -intel -fill 0xFF 0 0x10000 -o - -binary; }
flat "$hex" >"$work/want.bin"
flat "$work/flash.hex" >"$work/got.bin"
cmp -s "$work/want.bin" "$work/got.bin" || fail "the simulator's flash differs from $hex"
echo "wine end-to-end: passed"
