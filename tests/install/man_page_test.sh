#!/usr/bin/env bash
# The hand-written manual page must keep up with the tool: every command that `stgtool --help`
# lists, and every option of each command, is described, and the page renders without
# warnings.
#   man_page_test.sh STG PAGE
set -euo pipefail
stgtool=$1 page=$2
status=0

commands="$("$stgtool" --help | sed -n 's/^  stgtool \([a-z][a-z-]*\).*/\1/p')"
[ -n "$commands" ] || { echo "FAIL: no commands in 'stgtool --help'" >&2; exit 1; }
for command in $commands; do
  # A command is described by a paragraph tag that starts with its name: ".BR ls ...".
  if ! grep -Eq "^\.B[IR]? $command( |$)" "$page"; then
    echo "FAIL: the page does not describe '$command'" >&2
    status=1
  fi
  # Options are the indented lines of the command's help that start with a dash.
  for option in $("$stgtool" "$command" --help | sed -n 's/^  \(-[-a-z0-9]*\).*/\1/p'); do
    if ! grep -Fq -- "${option//-/\\-}" "$page"; then
      echo "FAIL: the page does not mention '$command $option'" >&2
      status=1
    fi
  done
done

if command -v groff >/dev/null; then
  warnings="$(groff -man -ww -z "$page" 2>&1)"
  if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about the page:" >&2
    echo "$warnings" >&2
    status=1
  fi
fi
exit "$status"
