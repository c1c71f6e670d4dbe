#!/usr/bin/env bash
# Configures and builds everything (library, tests, examples, benchmarks) in
# build/ with all cores. Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build -j "$(nproc)"
