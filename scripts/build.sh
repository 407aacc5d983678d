#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, RelWithDebInfo). With ccache on the
# machine, what a clone elsewhere on it already compiled is reused: paths are
# hashed relative to the checkout, not by where it lies.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
  cache="${CCACHE_DIR:-/var/cache/halvane-ccache}"
  mkdir -p "$cache"
  CCACHE_DIR="$cache" ccache --max-size=20G >/dev/null
  l="env;CCACHE_DIR=$cache;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  launcher=("-DCMAKE_CXX_COMPILER_LAUNCHER=$l" "-DCMAKE_C_COMPILER_LAUNCHER=$l")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
cmake --build build
