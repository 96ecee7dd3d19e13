# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for tarvisp-cli                          -*- shell-script -*-
#
# The lists are written out rather than read from `tarvisp-cli --help` at completion time, so a
# change in the help text's layout cannot break them; a test compares them with the program.

_tarvisp_cli() {
  # words and cword are _init_completion's too; local keeps them out of the user's shell.
  # shellcheck disable=SC2034
  local cur prev words cword split
  _init_completion -s || return

  local commands='erase blank program verify info read vector status00 security run monitor probe ports'
  local options='-p --port --xtal --baud --reset-ms --reset-command --reset-timeout --no-reset
    --swap-lines --invert-dtr --invert-rts
    --retries --record-retries --record-bytes --erase --no-verify --run --whole --range
    --monitor-baud --expect --monitor-seconds --monitor-log
    --serial --serial-start --serial-file --patch --log
    --trace --progress --format -h --help --version --config --show-config'

  # The files program, verify and info take: by their name, and folders.
  local files='@(hex|ihx|ihex|s19|s28|s37|srec|mot|bin)'

  # A network port's name holds colons, at which bash splits words: after --port it is taken whole.
  local port_cur port_prev
  _get_comp_words_by_ref -n : -c port_cur -p port_prev
  if [[ $port_prev == -p || $port_prev == --port || $prev == -p || $prev == --port ]]; then
    [[ $port_prev == -p || $port_prev == --port ]] && cur=$port_cur
    _tarvisp_cli_offer "sim $(_tarvisp_cli_chips) rfc2217:// socket:// $(compgen -G '/dev/ttyUSB*'
      compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyS*'; _tarvisp_cli_usb_ports)"
    # HOST:PORT follows the scheme at once.
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *:// ]] && compopt -o nospace 2>/dev/null
    __ltrim_colon_completions "$cur"
    return
  fi

  case $prev in
    --baud)
      _tarvisp_cli_offer 'auto 110 300 600 1200 2400 4800 9600 19200 38400 57600 115200'
      return
      ;;
    --monitor-baud)
      _tarvisp_cli_offer '110 300 600 1200 2400 4800 9600 19200 38400 57600 115200'
      return
      ;;
    --record-bytes)
      _tarvisp_cli_offer 'file 16 32 64 120'
      return
      ;;
    --monitor-log | --serial-file | --log | --config)
      _filedir
      return
      ;;
    --progress)
      _tarvisp_cli_offer 'auto bar plain json none'
      return
      ;;
    --format)
      _tarvisp_cli_offer 'hex srec bin'
      return
      ;;
    --xtal | --reset-ms | --reset-command | --reset-timeout | --retries | --record-retries | \
      --expect | --monitor-seconds | \
      --serial | --serial-start | --patch | --range)
      return
      ;;
    program | verify | info)
      _filedir "$files"
      return
      ;;
    read)
      _filedir
      return
      ;;
    erase)
      _tarvisp_cli_offer 'all chip 0 1 2 3 4'
      return
      ;;
    blank)
      _tarvisp_cli_offer 'all 0 1 2 3 4'
      return
      ;;
  esac
  $split && return

  if [[ $cur == -* ]]; then
    _tarvisp_cli_offer "$options"
    return
  fi
  _tarvisp_cli_offer "$commands"
  # After the files of program, verify or info: a further file, or the next command.
  local i
  for ((i = cword - 1; i > 0; i--)); do
    case ${words[i]} in
      program | verify | info)
        _filedir "$files"
        break
        ;;
      erase | blank | read | vector | status00 | security | run | monitor | probe) break ;;
    esac
  done
} &&
  # The USB adapters present by identity, as the program being completed lists them: each one's
  # usb:VID:PID:SERIAL (without serial number usb:VID:PID), and usb:VID:PID:* for every match.
  # Patterns that JSON had to escape, or that hold a blank, are left out.
  _tarvisp_cli_usb_ports() {
    local patterns
    patterns=$("${words[0]}" --progress json ports 2>/dev/null |
      sed -n 's/.*"pattern":"\(usb:[^"\\ ]*\)".*/\1/p')
    [[ -n $patterns ]] || return
    printf '%s\n' "$patterns"
    printf '%s\n' "$patterns" | cut -d: -f1-3 | sed 's/$/:*/' | sort -u
  } &&
  # The simulated chips kept so far, as --port names them: sim:NAME for each sim-NAME.state but
  # sim-1.state, which is sim's own.
  _tarvisp_cli_chips() {
    local folder=${XDG_STATE_HOME:-}
    [[ $folder == /* ]] || folder=$HOME/.local/state
    local state name
    for state in "$folder"/tarvisp/sim-*.state; do
      [[ -f $state ]] || continue
      name=${state##*/sim-}
      name=${name%.state}
      [[ $name == 1 ]] || printf 'sim:%s\n' "$name"
    done
  } &&
  # COMPREPLY: the words of $1 that start with the caller's $cur.
  _tarvisp_cli_offer() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
  } &&
  complete -F _tarvisp_cli tarvisp-cli
