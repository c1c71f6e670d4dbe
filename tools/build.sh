#!/usr/bin/env bash
# Configures and builds in build/: everything (library, tests, examples,
# benchmarks), or only the targets BUILD_TARGETS names (space-separated) and
# what they need. JOBS=N caps the parallel jobs (default: all cores). Extra
# arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/jobs.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
targets=()
for target in ${BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build build -j "$jobs" "${targets[@]}"
