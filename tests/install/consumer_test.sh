#!/usr/bin/env bash
# Installs this build into a scratch prefix, makes a compound file with the installed stgtool,
# then builds tests/consumer against the prefix twice, once through find_package and once
# through pkg-config, and checks that both list the file and read its stream.
#   consumer_test.sh CMAKE BUILD_DIR CONSUMER_SOURCE WORK_DIR CXX GENERATOR
set -euo pipefail
cmake=$1 build_dir=$2 consumer_src=$3 work=$4 cxx=$5 generator=$6
prefix="$work/prefix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
run_logged() { # log, command...: runs quietly, shows the log when the command fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* (log $log)"; }
}

rm -rf "$work"
mkdir -p "$work"
run_logged "$work/install.log" "$cmake" --install "$build_dir" --prefix "$prefix"

# Shell completion where bash-completion and zsh (below a prefix other than /usr) look.
for f in share/bash-completion/completions/stgtool share/zsh/site-functions/_stgtool; do
  [ -f "$prefix/$f" ] || fail "no $f installed"
done

# Nothing installed may point back into the source or build tree: the package must work
# after both are gone.
source_root="$(cd "$consumer_src/../.." && pwd)"
if grep -rIl -e "$source_root/" "$prefix/lib" "$prefix/include" 2>/dev/null; then
  fail "installed files above name the source tree $source_root"
fi

# The fixture, made by the installed tool: a storage with a stream and an empty storage in
# it, and a stream in the root.
stgtool="$prefix/bin/stgtool"
file="$work/sample.cfb"
printf 'first line\nsecond line\n' >"$work/note.txt"
"$stgtool" new "$file"
"$stgtool" put -p "$file" Docs/Note "$work/note.txt"
"$stgtool" mkdir "$file" Docs/Empty
printf 'xyz' | "$stgtool" put "$file" Top
expected="$(printf 'Docs\\\nDocs\\Empty\\\nDocs\\Note 23\nTop 3\nfirst line\nsecond line')"

# find_package, with the scratch prefix as the only place to look for packages.
run_logged "$work/configure.log" "$cmake" -S "$consumer_src" -B "$work/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
found="$(sed -n 's/^StructuredStorage_DIR:PATH=//p' "$work/build/CMakeCache.txt")"
case "$found" in
  "$prefix"/*) ;;
  *) fail "find_package used $found, not the package installed in $prefix" ;;
esac
run_logged "$work/build.log" "$cmake" --build "$work/build"
actual="$("$work/build/list-storage" "$file" 'Docs\Note')" || fail "list-storage failed"
[ "$actual" = "$expected" ] || fail "find_package build printed:
$actual
expected:
$expected"

# pkg-config, with the scratch prefix as its only search path.
if command -v pkg-config >/dev/null; then
  pc="$(find "$prefix" -name structured-storage.pc -print -quit)"
  [ -n "$pc" ] || fail "no structured-storage.pc installed"
  flags="$(PKG_CONFIG_LIBDIR="$(dirname "$pc")" pkg-config --cflags --libs structured-storage)"
  # shellcheck disable=SC2086 # the flags are words
  run_logged "$work/pkg-config.log" "$cxx" -std=c++20 "$consumer_src/list_storage.cpp" \
    -o "$work/list-storage-pc" $flags
  actual="$("$work/list-storage-pc" "$file" 'Docs\Note')" || fail "pkg-config build failed"
  [ "$actual" = "$expected" ] || fail "pkg-config build printed:
$actual"
else
  echo "pkg-config is missing; only the find_package build was checked"
fi

# The README shows this program as the library's example; it must be this very file.
readme="$source_root/README.md"
if [ -f "$readme" ]; then
  first="$(head -n 1 "$consumer_src/list_storage.cpp")"
  shown="$(awk -v first="$first" '
    /^```/ { if (inside && match_) exit; inside = ($0 == "```cpp"); n = 0; match_ = 0; next }
    inside { n++; if (n == 1) match_ = ($0 == first); if (match_) print }' "$readme")"
  [ "$shown" = "$(cat "$consumer_src/list_storage.cpp")" ] ||
    fail "README's library example differs from tests/consumer/list_storage.cpp"
fi
echo "consumer: both builds list the file and read its stream"
