# bash completion for stgtool: commands, their options, files on disk, and paths inside the
# compound file named on the command line (storages end in '/').
#
# The commands and options are read from the tool's own --help, so they never fall behind.

# The words of `stgtool ARGS... --help` lines that list options ("  -l  long form").
_stgtool_options() {
  "$1" "${@:2}" --help 2>/dev/null | sed -n 's/^  \(-[-a-zA-Z0-9]*\).*/\1/p'
}

# The word as the shell will pass it: quotes and backslashes taken off.
_stgtool_dequote() {
  local word=$1
  case $word in
    \'*) word=${word#\'}; word=${word%\'} ;;
    \"*) word=${word#\"}; word=${word%\"} ;;
    *) word=$(printf '%s' "$word" | sed 's/\\\(.\)/\1/g') ;;
  esac
  printf '%s' "$word"
}

# Completes $1 (dequoted) as a path inside the compound file $2, listed by program $3.
_stgtool_inner_path() {
  local cur=$1 file=$2 program=$3 dir="" prefix="" name
  if [[ $cur == */* ]]; then
    dir=${cur%/*}
    prefix=$dir/
  fi
  local IFS=$'\n'
  local names
  names=$("$program" ls -p -- "$file" "${dir:-/}" 2>/dev/null) || return
  for name in $names; do
    [[ $prefix$name == "$cur"* ]] || continue
    COMPREPLY+=("$(printf '%q' "$prefix$name")")
  done
  # A storage is a place to go on from: no space after it.
  if [[ ${#COMPREPLY[@]} -ge 1 && ${COMPREPLY[*]} == */ ]]; then
    compopt -o nospace 2>/dev/null
  fi
}

_stgtool() {
  local program=${COMP_WORDS[0]}
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $COMP_CWORD -eq 1 ]]; then
    local commands
    commands=$("$program" --help 2>/dev/null | sed -n 's/^  stgtool \([a-z][a-z-]*\).*/\1/p')
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]}

  # Which operand is being completed: words before it that are not options (nor the value
  # of an option that takes one) count; after "--" every word counts.
  local valued
  valued=$("$program" "$command" --help 2>/dev/null |
    sed -n 's/^  \(-[-a-zA-Z]*\) [A-Z][A-Z]*  .*/\1/p')
  local i operand=0 options_done=0 file=""
  for ((i = 2; i < COMP_CWORD; i++)); do
    local w=${COMP_WORDS[i]}
    if [[ $options_done -eq 0 && $w == -- ]]; then
      options_done=1
    elif [[ $options_done -eq 0 && $w == -* ]]; then
      [[ $'\n'$valued$'\n' == *$'\n'$w$'\n'* ]] && ((i++))
    else
      [[ $operand -eq 0 ]] && file=$(_stgtool_dequote "$w")
      ((operand++))
    fi
  done
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $options_done -eq 0 && -n $valued && $'\n'$valued$'\n' == *$'\n'$prev$'\n'* ]]; then
    return  # a number follows
  fi
  if [[ $options_done -eq 0 && $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_stgtool_options "$program" "$command") --help" -- "$cur"))
    return
  fi

  # What each operand is: a file on disk, a path inside FILE, a folder on disk, or nothing.
  local kind=none
  case $command:$operand in
    *:0) kind=file ;;
    ls:1 | props:1 | cat:1 | hexdump:1 | put:1 | mkdir:1 | rm:1 | mv:1 | clsid:1) kind=inner ;;
    put:2) kind=file ;;
    import:1 | export:1) kind=dir ;;
  esac
  local IFS=$'\n'
  case $kind in
    file)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
    dir)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      ;;
    inner)
      [[ -f $file ]] && _stgtool_inner_path "$(_stgtool_dequote "$cur")" "$file" "$program"
      ;;
  esac
}

complete -F _stgtool stgtool
