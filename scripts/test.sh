#!/usr/bin/env bash
# Set-up, build, then every test: the interface's Vitest and browser tests,
# native tests through CTest (tests with windows start an X server each; the
# rest share one, so any test that wants a display has one) and the fuzz
# targets. Says how long each phase took, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
phases=()
phase_start=0
phase_name=
summary() {
  local rc=$?
  [ -n "$phase_name" ] && phases+=("$(printf '%-16s %6ds  (failed)' "$phase_name" $((SECONDS - phase_start)))")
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
  phases+=("$(printf '%-16s %6ds' "$phase_name" $((SECONDS - phase_start)))")
  phase_name=
}
phase set-up bash scripts/setup.sh
phase build bash scripts/build.sh
phase interface bash -c 'cd ui && npm test --silent'
phase browser bash -c "cd ui && HV_E2E_JOBS=$jobs npm run --silent test:e2e"
# -noreset: by default the server resets when its last client leaves and
# drops whoever connects meanwhile, as the next test of the display does.
phase native xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir build --output-on-failure -j "$jobs" "$@"
# The fuzz targets under libFuzzer and the sanitizers, briefly.
phase fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" bash scripts/fuzz.sh
