#!/bin/sh
# Runs the plug-in benchmark once, briefly, with a temporary directory of its own, and fails
# when anything it made stays behind: in that directory, or as a PAM service copy below /tmp
# holding the fixture's password file.
set -u
bench=$1
top=$(mktemp -d "${TMPDIR:-/tmp}/bench-plugins-XXXXXX") || exit 1
trap 'rm -rf "$top"' EXIT
mkdir "$top/tmp" && touch "$top/started" || exit 1
TMPDIR="$top/tmp" "$bench" --benchmark_min_time=0 >"$top/out" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$top/out"
  echo "leaves_nothing: the benchmark failed ($rc)"
  exit 1
fi
left=$(ls -A "$top/tmp")
if [ -n "$left" ]; then
  echo "leaves_nothing: left in its temporary directory: $left"
  exit 1
fi
for d in /tmp/pam.*; do
  [ -d "$d" ] && [ "$d" -nt "$top/started" ] || continue
  if grep -qs "^benchpam:" "$d"/* 2>/dev/null; then
    echo "leaves_nothing: left $d holding the fixture's password file"
    exit 1
  fi
done
echo "leaves_nothing: nothing left behind"
