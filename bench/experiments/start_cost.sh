#!/bin/sh
# What starting stgtool costs, and what of it the way it is linked decides: the CPU time of
# `stgtool --version` as built, of the same objects linked with the C library too (-static),
# and of `true` and two small C++ programs, under the caller's locale and under LC_ALL=C.
# The glibc-static link is only measured here, not shipped: a program that carries its own
# C library misses the system's security updates, and under a locale whose encoding needs
# one of glibc's conversion modules it loads that module beside its own copy of the C
# library, which holds only while both are the same version.
#
#   bench/experiments/start_cost.sh [BUILD]   (BUILD: build/bench-build, configured by ./dev bench)
set -eu
build=${1:-build/bench-build}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The link line ninja would run, pointed at a copy with -static added.
link=$(cd "$build" && ninja -t commands bin/stgtool | tail -n 1 | sed 's/^: && //; s/ && :$//')
(cd "$build" && eval "$(printf '%s\n' "$link" | sed "s| -o bin/stgtool | -static -o $work/stgtool-static |")")

printf 'int main() { return 0; }\n' > "$work/empty.cpp"
printf '#include <iostream>\nint main() { std::cout << "x\\n"; }\n' > "$work/hello.cpp"
c++ -O2 "$work/empty.cpp" -o "$work/empty"
c++ -O2 -static-libstdc++ -static-libgcc "$work/hello.cpp" -o "$work/hello-iostream"

for locale in "${LC_ALL:-${LANG:-C}}" C; do
  echo "LC_ALL=$locale"
  LC_ALL=$locale python3 "$here/cputime.py" -n 41 -- true "$work/empty" "$work/hello-iostream" \
    "$build/bin/stgtool --version" "$work/stgtool-static --version"
done
