#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# tarvisp-cli against tarvisp-sim over a real pseudo-terminal (and its RFC 2217 port), on the real
# clock: the faults of hostile_test.cpp as a user meets them, and two that only the command line
# shows. Each check prints "fault" while the fault stands and "ok" once it is gone; the exit
# status is the number of faults. Takes about a minute.
#
#   tests/sim/family_pty_test.sh [BUILD_DIR]      (default: build)
set -u
build=${1:-build}
cli=$build/cli/tarvisp-cli
sim=$build/sim/tarvisp-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0

verdict() {  # verdict NAME CONDITION_HOLDS(0/1) WHAT_CAME
  if [ "$2" = 0 ]; then
    echo "ok     $1"
  else
    echo "fault  $1: $3"
    faults=$((faults + 1))
  fi
}

# 4 KB at 1234H (byte i is i*7+5), 40 bytes a record.
awk 'BEGIN {
  for (off = 0; off < 4096; off += 40) {
    n = (4096 - off < 40) ? 4096 - off : 40; a = 4660 + off;
    line = sprintf(":%02X%04X00", n, a); sum = n + int(a / 256) + a % 256;
    for (i = 0; i < n; i++) { b = ((off + i) * 7 + 5) % 256; line = line sprintf("%02X", b); sum += b }
    printf "%s%02X\n", line, (256 - sum % 256) % 256
  }
  print ":00000001FF" }' > "$work/fw.hex"

# with_sim "SIM OPTIONS" URL_LINE CLI ARGS...: runs tarvisp-cli on the simulator's pty (line 1)
# or its RFC 2217 port (line 2); prints what tarvisp-cli said, then its exit status and seconds.
with_sim() {
  local options=$1 line=$2
  shift 2
  # shellcheck disable=SC2086
  "$sim" $options > "$work/sim.out" 2> /dev/null &
  local pid=$!
  for _ in $(seq 50); do [ "$(wc -l < "$work/sim.out")" -ge "$line" ] && break; sleep 0.1; done
  local port start rc
  port=$(sed -n "${line}p" "$work/sim.out")
  start=$(date +%s%N)
  "$cli" --port "$port" --progress none "$@" 2>&1
  rc=$?
  echo "exit $rc after $(( ($(date +%s%N) - start) / 1000000 )) ms"
  kill "$pid"
  wait "$pid" 2> /dev/null
}

# 1. --help (and the man page made from it) gives the old bounds and line ends.
help=$("$cli" --help)
grep -q "8 s while it erases" <<< "$help"
verdict "--help gives the erase bound as 12 s" $((1 - $?)) "it says \"(8 s while it erases)\""
grep -q "Answers$" <<< "$help" && grep -q "may end in CR LF or LF, and" <<< "$help"
verdict "--help names CR alone among the answers' line ends" $((1 - $?)) \
  "it says \"Answers may end in CR LF or LF\""

# 2. A not-blank code that is no address is shown as the first byte other than FF.
out=$(with_sim "--hex $work/fw.hex --not-blank-code ABCD" 1 blank 0)
grep -q "first byte other than FF at ABCDH" <<< "$out"
verdict "blank 0 does not place the chip's code ABCD inside Block0 as an address" $((1 - $?)) \
  "$(head -1 <<< "$out")"

# 3. A noisy line (one character in 3000 each way): read reports success with wrong bytes.
with_sim "--hex $work/fw.hex" 1 read "$work/clean.bin" > /dev/null
wrong=0
for seed in 1 6; do
  out=$(with_sim "--hex $work/fw.hex --noise-to-host 0.00033 --noise-to-chip 0.00033 \
    --noise-seed $seed" 1 read "$work/noisy.bin")
  if grep -q "^exit 0" <<< "$out" && ! cmp -s "$work/clean.bin" "$work/noisy.bin"; then
    wrong=$((wrong + 1))
  fi
done
verdict "read on a noisy line returns the chip's bytes or fails" $((wrong > 0)) \
  "$wrong of 2 seeded reads exit 0 with bytes the chip does not hold"

# 4. Two blank lines after each answer: the second command is damaged in the loader's UART.
out=$(with_sim "--extra-line-ends crlfcrlf" 1 erase 0,1)
grep -q "^exit 0" <<< "$out"
verdict "erase 0,1 with two blank lines after each answer" $? "$(tr '\n' ' ' <<< "$out")"

# 5. CR-alone answers through a network port: each answer waits 2 s for an LF.
head -10 "$work/fw.hex" > "$work/small.hex"
echo ":00000001FF" >> "$work/small.hex"
out=$(with_sim "--rfc2217 0 --answer-end cr --dump-line-end cr" 2 --no-verify program \
  "$work/small.hex")
ms=$(sed -n 's/^exit 0 after \([0-9]*\) ms$/\1/p' <<< "$out")
verdict "program 10 records through RFC 2217 from a CR-alone loader in under 3 s" \
  $(( ${ms:-99999} >= 3000 )) "$(tail -1 <<< "$out")"

exit "$faults"
