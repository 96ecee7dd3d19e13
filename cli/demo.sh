#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvisp-cli at work without a board: programs the sample firmware into the simulated chip,
# verifies it and reads the flash back, first on the built-in chip (simulated time, instant),
# then on tarvisp-sim over a pseudo-terminal (real time, the termios path a board would use).
# Usage: cli/demo.sh [BUILD_DIR]   (default: build)
set -eu
cd "$(dirname "$0")/.."
build="${1:-build}"
cli="$build/cli/tarvisp-cli"
sim="$build/sim/tarvisp-sim"
sample=tests/data/sample.hex
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvisp-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== The sample firmware ($sample):"
cat "$sample"
echo
echo "== Erase, blank check, program (with verify), read back, on the built-in simulated chip:"
echo "\$ tarvisp-cli --port sim erase chip blank all program $sample vector read readback.hex"
"$cli" --port sim erase chip blank all program "$sample" vector read "$work/readback.hex"
echo
echo "== The read-back flash, blank lines left out:"
grep -v ':10....00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF' "$work/readback.hex"

if [ -x "$sim" ]; then
  echo
  echo "== The same over a pseudo-terminal to tarvisp-sim, on the real clock (about a second):"
  "$sim" > "$work/sim.out" &
  simpid=$!
  port=""
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  if [ -n "$port" ]; then
    echo "\$ tarvisp-cli --port $port program $sample --no-verify vector security"
    status=0
    "$cli" --port "$port" program "$sample" --no-verify vector security || status=$?
  else
    echo "tarvisp-sim did not start" >&2
    status=1
  fi
  kill "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  exit "$status"
fi
