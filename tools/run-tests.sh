#!/usr/bin/env bash
# Checks the folders' floors, then builds and runs the whole test suite and
# ends with one line on the tests that were skipped, why, and how to run them.
# JOBS=N caps the parallel build and test jobs (default: all cores). Extra
# arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
bash tools/check_floors.sh
bash tools/build.sh "$@"
results="$PWD/build/test-results.xml"
rm -f "$results"
status=0
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900 --output-junit "$results" || status=$?
bash tools/skipped-tests.sh "$results"
exit "$status"
