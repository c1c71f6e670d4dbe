#!/usr/bin/env bash
# Builds the library and the image host (only those) and runs the host on the
# CPU backend: a Z-Image or Qwen-Image 2.1 tower generates a picture from a
# prompt and the host writes it as a PNG. Without a tower it writes a tiny one
# (--tiny z-image, the default, or qwen-image) into build/tiny-<family>. The
# arguments go to the host (--help lists them); JOBS=N caps the parallel build
# jobs. Relative paths are taken from the folder it is run from.
set -euo pipefail
exec bash "$(dirname "$0")/run-example.sh" --host tembrisol_image "$@"
