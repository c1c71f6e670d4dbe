#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a small C
# host against that copy, the way a user would: through pkg-config
# (mode pkg-config) or through CMake's find_package (mode cmake). The host
# links the library directly and runs. HOST_FLAGS are the library's
# sanitizer flags (space-separated, possibly empty): a sanitized library loads
# only into a host built with them. Exit 77 means skipped.
#
# usage: install_check.sh MODE BUILD_DIR CONSUMER_DIR CMAKE CC GENERATOR MAKE_PROGRAM [HOST_FLAGS]
set -euo pipefail
mode=$1 build=$2 consumer=$3 cmake=$4 cc=$5 generator=$6 make_program=$7 host_flags=${8:-}

if [ "$mode" = pkg-config ] && ! command -v pkg-config >/dev/null; then
  echo "pkg-config is not installed: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The library is installed as libtembrisol.so -> libtembrisol.so.6 -> the
# versioned file, and its SONAME is the interface version's name.
lib=$(find "$prefix" -name libtembrisol.so -print -quit)
[ -n "$lib" ] || { echo "no libtembrisol.so under $prefix"; exit 1; }
[ -f "$prefix/include/tembrisol.h" ] || { echo "no include/tembrisol.h under $prefix"; exit 1; }
soname=$(basename "$(readlink "$lib")")
[ "$soname" = libtembrisol.so.6 ] || { echo "libtembrisol.so links to '$soname'"; exit 1; }
# (Headers read into a variable first: grep -q stops reading early, and
# pipefail would count objdump's broken pipe as a failure.)
if command -v objdump >/dev/null; then
  headers=$(objdump -p "$lib")
  grep -q 'SONAME *libtembrisol\.so\.6$' <<<"$headers" || {
    echo "SONAME is not libtembrisol.so.6:"; grep SONAME <<<"$headers"; exit 1; }
fi

case "$mode" in
  pkg-config)
    pc=$(find "$prefix" -name tembrisol.pc -print -quit)
    [ -n "$pc" ] || { echo "no tembrisol.pc under $prefix"; exit 1; }
    export PKG_CONFIG_PATH=$(dirname "$pc")
    libdir=$(pkg-config --variable=libdir tembrisol)
    # shellcheck disable=SC2046,SC2086
    "$cc" $host_flags -std=c99 -Wall -Wextra -Werror "$consumer/host.c" -o "$work/host" \
      $(pkg-config --cflags --libs tembrisol) -Wl,-rpath,"$libdir"
    ;;
  cmake)
    "$cmake" -S "$consumer" -B "$work/build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$host_flags" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
    "$cmake" --build "$work/build" >/dev/null
    cp "$work/build/host" "$work/host"
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

if command -v objdump >/dev/null; then
  headers=$(objdump -p "$work/host")
  grep -q 'NEEDED *libtembrisol\.so\.6$' <<<"$headers" || {
    echo "the host does not need libtembrisol.so.6"; exit 1; }
fi
# The installed copy, found through the host's own run path.
"$work/host"
