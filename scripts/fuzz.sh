#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and AddressSanitizer into
# build-fuzz/ and runs each for a while (default 30 s; FUZZ_SECONDS sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHV_FUZZ=ON -DHV_BUILD_UI=OFF -DHV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets
status=0
while IFS= read -r -d '' bin; do
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  src_corpus=$(cat "build-fuzz/fuzz/$name.corpus" 2>/dev/null || true)
  echo "[fuzz] $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 "$corpus" ${src_corpus:+"$src_corpus"} \
       >"build-fuzz/$name.log" 2>&1; then
    echo "[fuzz] $name FAILED"; tail -40 "build-fuzz/$name.log"; status=1
  fi
  rm -rf "$corpus"
done < <(find build-fuzz -type f -executable -name '*_fuzz' -print0)
exit $status
