#!/usr/bin/env bash
# Builds the engine's tests and the cast, DLNA and torrent-service tests
# with ThreadSanitizer (g++ 12, into build-tsan/) and runs them. A test that
# met a report exits with 66 and fails; the reports are in its output, and
# the known false positives are suppressed in scripts/tsan.supp, each with
# its reason. TSAN_JOBS: tests side by side (default: the cores); arguments
# go to ctest (e.g. -R engine_async).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TSAN_JOBS:-$(nproc)}
dirs=(tests/engine tests/src/cast tests/src/dlna tests/src/torrent/service)
start=$SECONDS
source scripts/cmake_args.sh
# -O1 with line tables: the reports keep their frames, and instrumented code
# compiles faster than at -O2.
hv_debug_flags "-O1 -g1 -DNDEBUG"
# Asio's reference counts (the executors a coroutine holds) drop with a
# release decrement and an acquire fence, and ThreadSanitizer does not model
# fences: an executor freed on another thread than its last copy's release
# would be reported as a race. Without std::atomic Asio counts with full
# read-modify-write operations, which it does see.
flags="-fsanitize=thread -DBOOST_ASIO_DISABLE_STD_ATOMIC"
CC=gcc-12 CXX=g++-12 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DHV_TEST_TIMEOUT_SCALE=4 -DHV_BUILD_UI=OFF -DHV_BUILD_BENCH=OFF "${cmake_args[@]}" >/dev/null
# The tests of those folders, fuzz replays left out, each with the program
# it runs: its own name, or what its command runs from build-tsan/.
pick='
import json, os, re, sys
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if "fuzz" in props.get("LABELS", []): continue
    runs = re.findall(re.escape(sys.argv[1]) + r"/\S+", " ".join(t.get("command") or []))
    print(t["name"], os.path.basename(runs[0]) if runs else t["name"])
'
pairs=$(for f in $(find "${dirs[@]/#/build-tsan/}" -name CTestTestfile.cmake); do
  ctest --test-dir "$(dirname "$f")" --show-only=json-v1 | python3 -c "$pick" "$PWD/build-tsan"
done | sort -u)
mapfile -t tests < <(cut -d' ' -f1 <<<"$pairs")
mapfile -t programs < <(cut -d' ' -f2 <<<"$pairs" | sort -u)
cmake --build build-tsan --target "${programs[@]}"
built=$SECONDS
echo "[tsan] built ${#programs[@]} test programs for ${#tests[@]} tests in $((built - start))s"
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
rc=0
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$regex" "$@" || rc=$?
echo "[tsan] ran them in $((SECONDS - built))s"
exit $rc
