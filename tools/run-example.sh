#!/usr/bin/env bash
# Builds the library and runs the example host program on it: the host writes
# a tiny Qwen3 checkpoint into build/tiny-qwen3 (once), opens it through the
# C interface, reads its records, tokenizes text and runs a projection.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
./build/examples/tembrisol_host --library "$PWD/build/native/libtembrisol.so" \
  --model-dir "$PWD/build/tiny-qwen3" "$@"
