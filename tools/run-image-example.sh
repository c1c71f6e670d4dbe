#!/usr/bin/env bash
# Builds the library and runs the image host on it: a diffusion tower (Z-Image
# or Qwen-Image 2.1) generates a picture from a prompt on the CPU backend and
# the host writes it as a PNG. Arguments go to the host: --tower DIR (holding
# text_encoder.gguf, transformer/ and vae/) or --text-encoder, --transformer
# and --autoencoder; --prompt, --width, --height, --steps, --shift, --seed,
# --caption-drop, --image-max-size, --image-reserve, --out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
./build/examples/tembrisol_image --library "$PWD/build/native/libtembrisol.so" "$@"
