#!/usr/bin/env bash
# Builds the library and runs the example host program on it: without a model
# argument the host writes a tiny Qwen3.5 checkpoint into build/tiny-qwen35
# (once), opens it through the C interface and generates text through the
# engine on the CPU backend. Extra arguments go to the host: a model (GGUF
# file or checkpoint folder) and a prompt, --max-tokens N.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
./build/examples/tembrisol_host --library "$PWD/build/native/libtembrisol.so" \
  --model-dir "$PWD/build/tiny-qwen35" "$@"
