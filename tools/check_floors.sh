#!/usr/bin/env bash
# Checks that native/src stands on floors: every include from one folder of
# native/src to another runs to a lower floor of the table under "## Floors"
# in docs/design.md, so no two folders include each other, directly or
# through others. Every folder of native/src must have a row. Prints each
# include that runs sideways or up and fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' native/src |
  awk -v folders="$(find native/src -mindepth 1 -maxdepth 1 -type d -printf '%f\n')" '
    FNR == NR {
      if ($0 ~ /^## Floors/) { on = 1; next }
      if ($0 ~ /^## /) on = 0
      if (on && $0 ~ /^\| *[0-9]+ *\|/) {
        split($0, cell, "|")
        floor = cell[2] + 0
        rest = cell[3]
        while (match(rest, /`[a-z0-9_]+`/)) {
          floor_of[substr(rest, RSTART + 1, RLENGTH - 2)] = floor
          rest = substr(rest, RSTART + RLENGTH)
        }
      }
      next
    }
    FNR == 1 {
      n = split(folders, list, "\n")
      for (i = 1; i <= n; ++i) {
        if (list[i] != "" && !(list[i] in floor_of)) {
          printf "native/src/%s has no row in the floors table of docs/design.md\n", list[i]
          bad++
        }
      }
    }
    {
      # path:line:#include "target"
      split($0, part, ":")
      path = part[1]
      sub(/^native\/src\//, "", path)
      from = path
      sub(/\/.*/, "", from)
      target = $0
      sub(/^[^"]*"/, "", target)
      sub(/".*/, "", target)
      to = target
      if (to !~ /\//) next
      sub(/\/.*/, "", to)
      if (!(to in floor_of) || to == from || !(from in floor_of)) next
      ++across
      if (floor_of[to] >= floor_of[from]) {
        printf "native/src/%s:%s includes %s: floor %d (%s) may not include floor %d (%s)\n",
               path, part[2], target, floor_of[from], from, floor_of[to], to
        bad++
      }
    }
    END {
      if (bad) { printf "%d break(s) of the floors of docs/design.md\n", bad; exit 1 }
      printf "floors: %d includes between folders of native/src, each to a lower floor\n", across
    }
  ' docs/design.md -
