#!/usr/bin/env bash
# One line on the tests a CTest run skipped, from its JUnit results file
# (ctest --output-junit): how many, why (the shared reference fixtures absent,
# long tests off, no NVRTC, other reasons), and how to run them.
set -euo pipefail
results="$1"
[ -f "$results" ] || { echo "no test results in $results"; exit 0; }
awk '
  /<testcase / { skipped = index($0, "status=\"notrun\"") > 0; text = ""; reason = ""; next }
  # A GoogleTest skip prints its reason between "...: Skipped" and
  # "[  SKIPPED ]"; other skips say why anywhere in their output.
  skipped && /\[  SKIPPED \]/ { in_reason = 0 }
  skipped && in_reason { reason = reason "\n" $0 }
  skipped && /: Skipped$/ { in_reason = 1 }
  skipped { text = text "\n" $0 }
  skipped && /<\/testcase>/ {
    skipped = 0; in_reason = 0; ++total
    if (reason != "") text = reason
    if (text ~ /TEMBRISOL_LONG_TESTS|long test/) ++long_off
    else if (text ~ /shared|[Ff]ixture|TEMBRISOL_SHARED_DIR/) ++fixtures
    else if (text ~ /NVRTC|nvrtc/) ++nvrtc
    else ++other
  }
  END {
    if (total == 0) { print "skipped tests: none"; exit }
    line = total " test" (total == 1 ? " was" : "s were") " skipped:"
    sep = " "
    if (fixtures) { line = line sep fixtures " need the shared reference fixtures, absent here (TEMBRISOL_SHARED_DIR=/path/to/shared, or ../shared beside the repository, runs them)"; sep = "; " }
    if (long_off) { line = line sep long_off " are long tests, off by default (TEMBRISOL_LONG_TESTS=1 runs them)"; sep = "; " }
    if (nvrtc) { line = line sep nvrtc " need NVRTC from a CUDA toolkit, not found (CUDA_PATH names its folder)"; sep = "; " }
    if (other) { line = line sep other " for other reasons (their output in build/Testing/Temporary/LastTest.log says why)"; sep = "; " }
    print line
  }
' "$results"
