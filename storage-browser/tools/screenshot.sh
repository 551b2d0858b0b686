#!/usr/bin/env bash
# Takes a picture of the browser's main window with a real compound file open, on a virtual
# X display (Xvfb), so that the window can be checked by eye on a machine without a desktop.
#
#   storage-browser/tools/screenshot.sh [FILE [NODE-PATH]]
#
# FILE defaults to a small file made by another program (libgsf) from the fuzz seeds; it is
# copied first, since the browser opens its file for writing. NODE-PATH (as "Sub\s1") is
# selected before the picture is taken. The browser is the optimised build
# (build/release/bin/storage-browser, built when missing) unless STG_BROWSER names another.
# The picture goes to build/screenshots/main-window.png (or OUT=...).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

file="${1:-fuzz/corpus/read/gsf-t1.cfb}"
node="${2:-t1\\Big}"
app="${STG_BROWSER:-build/release/bin/storage-browser}"
out="${OUT:-build/screenshots/main-window.png}"

if [ ! -x "$app" ]; then ./dev build; fi
command -v xvfb-run >/dev/null || { echo "screenshot: xvfb-run is missing (apt-get install xvfb xauth)" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$file" "$work/$(basename "$file")"

xvfb-run -a -s "-screen 0 1024x768x24" \
  "$app" "--screenshot=$(realpath -m "$out")" "--select=$node" "$work/$(basename "$file")"
echo "screenshot: $out"
