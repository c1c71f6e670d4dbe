#!/usr/bin/env bash
# Compares the defined dynamic symbols of the library with the functions the
# public header declares through TEMBRISOL_API. Any difference fails.
set -euo pipefail
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbVviu]$/ {print $3}' | sed 's/@.*//' | sort -u)
# Declarations start a line with TEMBRISOL_API and name the function on it.
declared=$(grep -E '^TEMBRISOL_API ' "$header" | grep -oE '^TEMBRISOL_API[^;(]*\(' \
  | sed -E 's/\($//; s/.*[ *]([A-Za-z_][A-Za-z0-9_]*)$/\1/' | sort -u)
status=0
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
if [ -n "$extra" ]; then
  echo "symbols exported but not declared in the header:"; echo "$extra" | head -50; status=1
fi
if [ -n "$missing" ]; then
  echo "declared in the header but not exported:"; echo "$missing" | head -50; status=1
fi
count=$(echo "$declared" | grep -c . || true)
echo "$count exports checked"
exit $status
