#!/usr/bin/env bash
# Builds the library and runs the example host program on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
./build/examples/tembrisol_host "$PWD/build/native/libtembrisol.so"
