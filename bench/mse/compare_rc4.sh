#!/bin/sh
# Our handshake rate and RC4 throughput, then OpenSSL's RC4 (legacy provider)
# in the same run, for comparison. Usage: compare_rc4.sh BUILD_DIR
set -eu
build=${1:-build}
"$build/bench/mse/hv_mse_bench" --benchmark_min_time=1
echo
echo "OpenSSL RC4 (legacy provider):"
openssl speed -provider legacy -provider default -seconds 2 -evp rc4 2>/dev/null | tail -3
