#!/usr/bin/env bash
# Set-up, build, then every test: native tests through CTest (under Xvfb,
# so tests of the real program have a display) and the interface's Vitest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
jobs=$(nproc)
(cd ui && npm test --silent && npm run --silent test:e2e)
# -noreset: by default the server resets when its last client leaves and
# drops whoever connects meanwhile, as the next test of the display does.
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir build --output-on-failure -j "$jobs" "$@"
# The fuzz targets under libFuzzer and the sanitizers, briefly.
FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash scripts/fuzz.sh
