#!/usr/bin/env bash
# Set-up, build, then every test: the interface's Vitest and browser tests,
# native tests through CTest (they share one X server, so any test that wants
# a display has one), the tests with windows (an X server each, several at
# once) and the fuzz targets. Says how long each phase took, also when one
# fails, and which phase took more than its share of the time CI allows.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Tests with windows mostly wait on their program; each takes up to about
# 1.5 GB (X server, web processes, player, the test's own servers). Two per
# core, six at most (past that their web processes and players starve each
# other), as far as memory holds; HV_PROGRAM_JOBS sets it.
avail_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
program_jobs=${HV_PROGRAM_JOBS:-$((2 * jobs < 6 ? 2 * jobs : 6))}
((program_jobs > avail_mb / 1536)) && program_jobs=$((avail_mb / 1536))
((program_jobs < 1)) && program_jobs=1
# Each phase's share, in percent, of the time a cold run on two cores may
# take (HV_TEST_BUDGET seconds: CI's 90 minutes less a third).
budget=${HV_TEST_BUDGET:-3600}
declare -A share=([set-up]=5 [build]=40 [interface]=3 [browser]=12 [native]=20 [program]=12 [fuzz]=8)
phases=()
phase_start=0
phase_name=
phase_line() {
  local name=$1 took=$2 note=${3:-} limit=$((budget * ${share[$1]:-100} / 100))
  ((took > limit)) && note+="  (over its share of ${limit}s)"
  phases+=("$(printf '%-16s %6ds%s' "$name" "$took" "$note")")
}
summary() {
  local rc=$?
  [ -n "$phase_name" ] && phase_line "$phase_name" $((SECONDS - phase_start)) "  (failed)"
  echo "== phases (load average $(cut -d' ' -f1-3 /proc/loadavg), $jobs cores)"
  printf '%s\n' "${phases[@]}"
  printf '%-16s %6ds\n' total "$SECONDS"
  exit "$rc"
}
trap summary EXIT
phase() {
  phase_name=$1
  phase_start=$SECONDS
  echo "== $phase_name"
  shift
  "$@"
  phase_line "$phase_name" $((SECONDS - phase_start))
  phase_name=
}
phase set-up bash scripts/setup.sh
phase build bash scripts/build.sh
phase interface bash -c 'cd ui && npm test --silent'
phase browser bash -c "cd ui && HV_E2E_JOBS=$jobs npm run --silent test:e2e"
# -noreset: by default the server resets when its last client leaves and
# drops whoever connects meanwhile, as the next test of the display does.
phase native xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir build --output-on-failure -j "$jobs" -LE '^gui$' "$@"
# Each counts as two processors (PROCESSORS 2): -j twice as many.
phase program ctest --test-dir build --output-on-failure -j $((2 * program_jobs)) -L '^gui$' "$@"
# The fuzz targets under libFuzzer and the sanitizers, briefly.
phase fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz.sh
