#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, RelWithDebInfo with line tables;
# see cmake_args.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cmake_args.sh
hv_debug_flags "-O2 -g1 -DNDEBUG"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" "$@"
cmake --build build
