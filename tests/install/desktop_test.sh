#!/usr/bin/env bash
# The desktop entry is valid, starts the program that is installed with a file argument,
# names an icon that is installed, and claims exactly the types the MIME file defines; the
# MIME file is accepted by the shared MIME database.
#   desktop_test.sh BROWSER_EXECUTABLE_NAME PACKAGING_DIR
set -euo pipefail
exe=$1 dir=$2
entry="$dir/storage-browser.desktop"
mime="$dir/structured-storage.xml"
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate is missing"; exit 77; }
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
key() { sed -n "s/^$1=//p" "$entry"; }

report="$(desktop-file-validate "$entry" 2>&1)" || true
[ -z "$report" ] || fail "desktop-file-validate: $report"

read -r -a exec_words <<<"$(key Exec)"
[ "${exec_words[0]:-}" = "$exe" ] || fail "Exec starts '${exec_words[0]:-}', the program is '$exe'"
# The browser opens one file given on its command line; %f hands it one local path.
[ "${exec_words[*]:1}" = "%f" ] || fail "Exec should pass one file (%f): '$(key Exec)'"

icon="$(key Icon)"
[ -f "$dir/icons/$icon.svg" ] || fail "no scalable icon named '$icon'"
[ -f "$dir/icons/$icon-16.png" ] || fail "no small icon named '$icon'"

claimed="$(key MimeType | tr ';' '\n' | sed '/^$/d' | sort)"
defined="$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$mime" | sort)"
[ -n "$claimed" ] || fail "the entry claims no MIME type"
[ "$claimed" = "$defined" ] || fail "MimeType lists
$claimed
but the MIME file defines
$defined"

if command -v update-mime-database >/dev/null; then
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/mime/packages"
  cp "$mime" "$scratch/mime/packages/"
  # With the scratch folder as the only data folder, the tool has nothing to say but faults.
  output="$(XDG_DATA_HOME="$scratch" XDG_DATA_DIRS="$scratch" \
    update-mime-database "$scratch/mime" 2>&1)" || fail "update-mime-database failed: $output"
  [ -z "$output" ] || fail "update-mime-database: $output"
  grep -q '^application/x-ole-storage:\*\.cfb$' "$scratch/mime/globs" ||
    fail "the compound-file type did not reach the database"
fi
exit "$status"
