#!/usr/bin/env bash
# Checks the folders' floors, then builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/check_floors.sh
bash tools/build.sh "$@"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 900
