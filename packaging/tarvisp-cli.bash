# bash completion for tarvisp-cli                          -*- shell-script -*-
#
# The lists are written out rather than read from `tarvisp-cli --help` at completion time, so a
# change in the help text's layout cannot break them; a test compares them with the program.

_tarvisp_cli() {
  # words and cword are _init_completion's too; local keeps them out of the user's shell.
  # shellcheck disable=SC2034
  local cur prev words cword split
  _init_completion -s || return

  local commands='erase blank program verify read vector status00 security run monitor probe'
  local options='-p --port --xtal --baud --reset-ms --reset-command --reset-timeout --no-reset
    --swap-lines --invert-dtr --invert-rts
    --retries --record-retries --erase --no-verify --run --monitor-baud --expect --monitor-seconds --monitor-log
    --trace --progress -h --help --version'

  # A network port's name holds colons, at which bash splits words: after --port it is taken whole.
  local port_cur port_prev
  _get_comp_words_by_ref -n : -c port_cur -p port_prev
  if [[ $port_prev == -p || $port_prev == --port || $prev == -p || $prev == --port ]]; then
    [[ $port_prev == -p || $port_prev == --port ]] && cur=$port_cur
    _tarvisp_cli_offer "sim rfc2217:// socket:// $(compgen -G '/dev/ttyUSB*'
      compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyS*')"
    # HOST:PORT follows the scheme at once.
    [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *:// ]] && compopt -o nospace 2>/dev/null
    __ltrim_colon_completions "$cur"
    return
  fi

  case $prev in
    --baud | --monitor-baud)
      _tarvisp_cli_offer '110 300 600 1200 2400 4800 9600 19200 38400 57600 115200'
      return
      ;;
    --monitor-log)
      _filedir
      return
      ;;
    --progress)
      _tarvisp_cli_offer 'auto bar plain json none'
      return
      ;;
    --xtal | --reset-ms | --reset-command | --reset-timeout | --retries | --record-retries | \
      --expect | --monitor-seconds)
      return
      ;;
    program | verify)
      _filedir hex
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
  else
    _tarvisp_cli_offer "$commands"
  fi
} &&
  # COMPREPLY: the words of $1 that start with the caller's $cur.
  _tarvisp_cli_offer() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
  } &&
  complete -F _tarvisp_cli tarvisp-cli
