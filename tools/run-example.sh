#!/usr/bin/env bash
# Builds the library and one example host (only those), then runs the host on
# the CPU backend. --host NAME picks it: tembrisol_host (the default: the
# Qwen-family runtime), bailing_host, deepseek4_host or tembrisol_image.
# Without a model argument the host writes a tiny model of its family into
# build/tiny-<family> (once) and runs on it; tembrisol_host --tiny-vision
# writes a tiny model with a vision projector into build/tiny-vision and runs
# a prompt with an image. The other arguments go to the host (--help lists
# them). Paths in the arguments (MODEL and the values of the flags that name
# files or folders) are taken from the folder the script is run from.
# JOBS=N caps the parallel build jobs (default: all cores).
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
host=tembrisol_host
if [ "${1:-}" = "--host" ]; then
  host="${2:-}"
  shift 2 || true
fi
case "$host" in
  tembrisol_host)
    # --tiny-vision writes the checkpoint with a vision projector, apart.
    tiny=tiny-qwen35
    for argument in "$@"; do
      if [ "$argument" = "--tiny-vision" ]; then tiny=tiny-vision; fi
    done
    ;;
  bailing_host) tiny=tiny-bailing ;;
  deepseek4_host) tiny=tiny-deepseek4 ;;
  tembrisol_image)
    # The tiny tower's folder follows the family asked for (--tiny KIND).
    tiny=tiny-z-image
    previous=""
    for argument in "$@"; do
      if [ "$previous" = "--tiny" ]; then tiny="tiny-$argument"; fi
      previous="$argument"
    done
    ;;
  *)
    echo "--host $host: the example hosts are tembrisol_host, bailing_host, deepseek4_host and tembrisol_image" >&2
    exit 2
    ;;
esac
# The host runs from the repository's folder: a relative path is made
# absolute against the caller's folder first. The first positional argument
# is MODEL (the second, PROMPT, is text).
absolute() {
  case "$1" in
    /* | "") printf '%s' "$1" ;;
    *) printf '%s/%s' "$caller" "$1" ;;
  esac
}
arguments=()
next=""
positional=0
for argument in "$@"; do
  if [ "$next" = path ]; then
    argument="$(absolute "$argument")"
    next=""
  elif [ "$next" = value ]; then
    next=""
  else
    case "$argument" in
      --library | --model-dir | --mmproj | --image | --tower | --text-encoder | --transformer | --autoencoder | --out)
        next=path ;;
      --max-tokens | --prompt | --mtp | --tiny | --width | --height | --steps | --shift | --seed | --caption-drop | \
        --image-max-size)
        next=value ;;
      --* | -h) ;;
      *)
        positional=$((positional + 1))
        if [ "$positional" = 1 ]; then argument="$(absolute "$argument")"; fi
        ;;
    esac
  fi
  arguments+=("$argument")
done
BUILD_TARGETS="$host" bash tools/build.sh
exec "./build/examples/$host" --library "$PWD/build/native/libtembrisol.so" --model-dir "$PWD/build/$tiny" \
  "${arguments[@]}"
