#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks tarvisp-cli's bash completion against the program itself: the options and commands it
# offers against those `tarvisp-cli --help` lists, the values it offers against those the program
# accepts, the devices it offers after --port, and the files it offers after program.
#
# Usage: completion_test.sh TARVISP-CLI COMPLETION-SCRIPT [--usb]
# With --usb, under umockdev-run with tests/data/usb-adapters.umockdev: only the usb: patterns of
# the fake adapters after --port.
set -u
cli=$1
# The completion asks the program being completed, by the name typed: this one.
PATH="$(cd "$(dirname "$cli")" && pwd):$PATH"
bash_completion=/usr/share/bash-completion/bash_completion
[ -r "$bash_completion" ] || { echo "no $bash_completion: install bash-completion" >&2; exit 1; }
# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=/dev/null
source "$2"

# The simulated chips kept so far are offered after --port: none in a state folder of the test's
# own, until it makes some (below).
XDG_STATE_HOME=$(mktemp -d)
export XDG_STATE_HOME
trap 'rm -rf "$XDG_STATE_HOME"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Compares two sorted lists, one item a line.
same() {  # what expected actual
  [ "$2" = "$3" ] || fail "$1: $(diff <(echo "$2") <(echo "$3") | grep '^[<>]' | tr '\n' ' ')"
}

# The sorted completions of a command line; the last word is the one being completed.
function_name=$(complete -p tarvisp-cli | sed -n 's/.*-F \([^ ]*\).*/\1/p')
[ -n "$function_name" ] || { echo "FAIL: the script registers no completion for tarvisp-cli"; exit 1; }
complete_words() {
  COMP_WORDS=(tarvisp-cli "$@")
  COMP_CWORD=$(($# ))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_LINE=${COMP_LINE// = /=}  # bash splits "--port=x" into three words
  COMP_LINE=${COMP_LINE// :/:}   # and "socket:" into two
  COMP_LINE=${COMP_LINE//: /:}   # and "sim:b" into three
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function_name" tarvisp-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ "${#COMPREPLY[@]}" = 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# Whether the program takes the words before a command: a port that cannot be opened is exit 2
# (connect failure) only once the arguments have passed; a usage error is exit 1.
accepted() {
  "$cli" --port /nonexistent/tarvisp-test "$@" vector >/dev/null 2>&1
  [ $? = 2 ]
}

# The usb: patterns of the adapters present, read from the program's JSON by another reader than
# the completion's.
usb_patterns() {
  "$cli" --progress json ports 2>/dev/null | python3 -c '
import json, sys
patterns = [p["usb"]["pattern"] for p in map(json.loads, sys.stdin) if p["usb"]]
print("\n".join(sorted(set(patterns + [":".join(p.split(":")[:3]) + ":*" for p in patterns]))))'
}

if [ "${3:-}" = --usb ]; then
  same "usb: patterns of the adapters present" \
    "$(printf '%s\n' 'usb:0403:6001:*' usb:0403:6001:A1 usb:0403:6001:B2 usb:1a86:7523 \
      'usb:1a86:7523:*' | sort)" "$(usb_patterns)"
  # Bash splits words at colons: the completion replaces only what follows the last one typed.
  same "usb: patterns after --port usb:" "$(usb_patterns | sed 's/^usb://')" \
    "$(complete_words --port usb:)"
  same "usb: patterns after --port usb:0403:" "$(printf '%s\n' '6001:*' 6001:A1 6001:B2)" \
    "$(complete_words --port usb:0403:)"
  exit "$failures"
fi

# A machine seldom has every kind of serial device, so the test runs itself once more (below) in a
# private mount namespace, on a /dev of its own with one of each beside terminals that are not
# serial ports.
if [ "${3:-}" = --own-dev ]; then
  # /dev/null becomes a plain file there, which takes what is thrown away as well.
  if ! { mount -t tmpfs tarvisp-test /dev && ln -s /proc/self/fd /dev/fd &&
    touch /dev/null /dev/ttyUSB0 /dev/ttyACM1 /dev/ttyS2 /dev/ttyS10 /dev/tty1 /dev/ttyprintk; }; then
    echo "FAIL: cannot set up a /dev of its own"
    exit 1
  fi
  same "devices of every kind after --port" \
    "$(printf '%s\n' /dev/ttyACM1 /dev/ttyS10 /dev/ttyS2 /dev/ttyUSB0 rfc2217:// sim socket:// |
      sort)" \
    "$(complete_words --port '')"
  same "devices starting /dev/ttyS" "$(printf '%s\n' /dev/ttyS10 /dev/ttyS2)" \
    "$(complete_words --port /dev/ttyS)"
  exit "$failures"
fi
help=$("$cli" --help) || { echo "FAIL: $cli --help"; exit 1; }

# Every word of the help that starts with a dash: the options and their short forms.
help_options=$(grep -oE '(^|[[:space:],])--?[[:alpha:]][[:alnum:]-]*' <<<"$help" |
  sed 's/^[[:space:],]*//' | sort -u)
same "options offered for '-' against --help" "$help_options" "$(complete_words -)"

# The first word of each entry under the help's heading that ends in "commands:".
help_commands=$(awk 'tolower($0) ~ /^[[:alpha:] ]*commands:$/ { inside = 1; next }
  inside && /^[^[:space:]]/ { inside = 0 }
  inside && /^  [[:alpha:]]/ { print $1 }' <<<"$help" | sort -u)
[ -n "$help_commands" ] || fail "found no commands in tarvisp-cli --help"
same "commands offered at the start against --help" "$help_commands" "$(complete_words '')"
same "commands offered after a command" "$help_commands" \
  "$(complete_words --port sim vector '')"

# Values: each one offered must pass the program's own checks, and the checks must be real.
for words in '--baud' '--progress' 'erase' 'blank'; do
  values=$(complete_words $words '')
  [ -n "$values" ] || fail "nothing offered after $words"
  for value in $values; do
    accepted $words "$value" || fail "$words $value is offered but refused by tarvisp-cli"
  done
done
! accepted --baud 12345 || fail "tarvisp-cli took --baud 12345: the value check above proves nothing"
! accepted erase 5 || fail "tarvisp-cli took erase 5: the value check above proves nothing"
same "values of --progress" "$(complete_words --progress '')" \
  "$(printf '%s\n' auto bar none plain json | sort)"

# Serial devices after --port, in each of its forms, the built-in simulated chip and the two
# forms of network ports.
devices=$( (
  shopt -s nullglob
  printf '%s\n' sim rfc2217:// socket:// /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*
  usb_patterns
) | grep . | sort -u)
same "devices after --port" "$devices" "$(complete_words --port '')"
same "devices after -p" "$devices" "$(complete_words -p '')"
same "devices after --port=" "$devices" "$(complete_words --port = '')"
same "devices starting /dev/tty after --port" "$(grep '^/dev/tty' <<<"$devices")" \
  "$(complete_words --port /dev/tty)"
same "network ports starting rfc" "rfc2217://" "$(complete_words --port rfc)"
same "ports starting s" "$(printf '%s\n' sim socket://)" "$(complete_words -p s)"
# Bash splits "socket:" at the colon; the completion replaces only what follows it.
same "network ports starting socket:" "//" "$(complete_words --port socket :)"

# The chips kept so far: sim:NAME for each state file but sim-1's, which is sim.
mkdir "$XDG_STATE_HOME/tarvisp"
touch "$XDG_STATE_HOME"/tarvisp/sim-{1,b,bench-2}.state "$XDG_STATE_HOME"/tarvisp/sim-c.state.lock \
  "$XDG_STATE_HOME"/tarvisp/sim-d.state.damaged
same "simulated chips after --port" "$(printf '%s\n' sim sim:b sim:bench-2)" \
  "$(complete_words --port sim)"
same "simulated chips starting sim:b" "$(printf '%s\n' b bench-2)" "$(complete_words --port sim : b)"
for chip in b bench-2; do
  "$cli" --port "sim:$chip" vector >/dev/null 2>&1 || fail "--port sim:$chip is offered but refused"
done
rm -r "$XDG_STATE_HOME/tarvisp"

if unshare --map-root-user --mount true 2>/dev/null; then
  # Runs only the --own-dev part above.
  unshare --map-root-user --mount "$BASH" "$0" "$cli" "$2" --own-dev ||
    fail "devices on a /dev of its own"
else
  echo "note: no private mount namespace here; devices checked against this machine's /dev only"
fi

# HEX, S-record and binary files and folders after program; any file after read.
work=$(mktemp -d)
trap 'rm -rf "$work" "$XDG_STATE_HOME"' EXIT
mkdir "$work/folder"
touch "$work/fw.hex" "$work/OLD.HEX" "$work/notes.txt" "$work/cal.s19" "$work/sn.bin"
cd "$work" || exit 1
firmware=$(printf '%s\n' OLD.HEX cal.s19 folder fw.hex sn.bin | sort)
same "files after program" "$firmware" "$(complete_words --port sim program '')"
same "files after info" "$firmware" "$(complete_words info '')"
same "files or a command after program's file" \
  "$( (echo "$firmware"; echo "$help_commands") | sort)" \
  "$(complete_words --port sim program fw.hex '')"
same "files after read" "$(printf '%s\n' OLD.HEX cal.s19 folder fw.hex notes.txt sn.bin | sort)" \
  "$(complete_words --port sim read '')"

if [ "$failures" = 0 ]; then
  echo "completion: all checks passed"
else
  echo "completion: $failures checks failed"
  exit 1
fi
