#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and AddressSanitizer into
# build-fuzz/ and runs each for a while (default 30 s; FUZZ_SECONDS sets it),
# as many side by side as there are cores (FUZZ_JOBS sets it), each with the
# same time as alone.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
# Each target may take up to its RSS limit: no more at once than memory holds.
rss_mb=2048
avail_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
jobs=${FUZZ_JOBS:-$(nproc)}
max_jobs=$((avail_mb / rss_mb))
((jobs > max_jobs)) && jobs=$max_jobs
((jobs < 1)) && jobs=1
source scripts/cmake_args.sh
# -O1, as libFuzzer's own examples build: the sanitizers' checks are the same,
# the instrumented code compiles faster.
hv_debug_flags "-O1 -g1 -DNDEBUG"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHV_FUZZ=ON -DHV_BUILD_UI=OFF -DHV_BUILD_BENCH=OFF "${cmake_args[@]}" >/dev/null
cmake --build build-fuzz --target fuzz_targets
run_one() {
  local bin=$1 name corpus src_corpus rc=0
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  src_corpus=$(cat "build-fuzz/fuzz/$name.corpus" 2>/dev/null || true)
  "$bin" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=$rss_mb -timeout=10 "$corpus" ${src_corpus:+"$src_corpus"} \
    >"build-fuzz/$name.log" 2>&1 || rc=$?
  rm -rf "$corpus"
  # One write per target, so the reports of targets side by side do not mix.
  if ((rc == 0)); then
    echo "[fuzz] $name passed"
  else
    printf '[fuzz] %s FAILED\n%s\n' "$name" "$(tail -40 "build-fuzz/$name.log")"
  fi
  return $rc
}
mapfile -d '' bins < <(find build-fuzz -type f -executable -name '*_fuzz' -print0 | sort -z)
echo "[fuzz] ${#bins[@]} targets for ${seconds}s each, $jobs at a time"
status=0
running=0
for bin in "${bins[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
