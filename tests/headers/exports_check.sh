#!/bin/sh
# The shared library exports exactly the names of the lists in
# cmake/exports/ (one file per subsystem), functions as functions and data
# objects as data: nothing listed is missing, nothing unlisted is exported.
#   exports_check.sh LIBXOL_SO EXPORTS_DIR
set -eu
lib=$1
dir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# What the library exports, as "function NAME" / "data NAME".
llvm-nm -D --defined-only "$lib" | awk '
  NF == 3 && $2 == "T" { print "function", $3; next }
  NF == 3 && ($2 == "D" || $2 == "B" || $2 == "R") { print "data", $3; next }
  NF >= 2 { print "other", $NF }' | sort > "$tmp/exported"

# What the lists name, in the same form.
for f in "$dir"/*.list; do
  awk -v list="$(basename "$f")" '
    /^#/ || NF == 0 { next }
    $1 == "data" && NF == 2 { print "data", $2, list; next }
    NF == 1 { print "function", $1, list; next }
    { printf "%s: bad line: %s\n", list, $0 > "/dev/stderr"; bad = 1 }
    END { exit bad }' "$f"
done | sort > "$tmp/listed-where"
cut -d' ' -f1,2 "$tmp/listed-where" > "$tmp/listed"

status=0
dups=$(cut -d' ' -f2 "$tmp/listed" | sort | uniq -d)
if [ -n "$dups" ]; then
  for n in $dups; do echo "listed more than once: $n"; done
  status=1
fi
comm -23 "$tmp/listed" "$tmp/exported" | while read -r kind name; do
  echo "missing $kind: $name ($(grep " $name " "$tmp/listed-where" | cut -d' ' -f3 | tr '\n' ' ' | sed 's/ $//')"
done | tee "$tmp/missing"
comm -13 "$tmp/listed" "$tmp/exported" | while read -r kind name; do
  echo "exported but not listed: $kind $name"
done | tee "$tmp/extra"
[ -s "$tmp/missing" ] && status=1
[ -s "$tmp/extra" ] && status=1
[ "$status" -eq 0 ] || exit 1
echo "$(wc -l < "$tmp/listed") names exported, as listed"
