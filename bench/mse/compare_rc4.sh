#!/bin/sh
# Our handshake rate and RC4 throughput, then OpenSSL's RC4 (legacy provider)
# in the same run, and the two throughputs side by side with their ratio per
# block size. Usage: compare_rc4.sh [BUILD_DIR]
set -eu
build=${1:-build}
out=$(mktemp)
ssl=$(mktemp)
trap 'rm -f "$out" "$ssl"' EXIT
"$build/bench/mse/hv_mse_bench" --benchmark_min_time=1 --benchmark_out="$out" --benchmark_out_format=json
echo
echo "OpenSSL RC4 (legacy provider):"
openssl speed -provider legacy -provider default -seconds 2 -evp rc4 2>/dev/null | tail -3 | tee "$ssl"
echo
python3 - "$out" "$ssl" <<'EOF'
import json, sys
ours = {}
rate = None
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"]
    if name.startswith("BM_Rc4/"):
        ours[int(name.split("/")[1])] = b["bytes_per_second"]
    elif name.startswith("BM_HandshakeBothSides"):
        rate = b.get("handshakes/s")
lines = open(sys.argv[2]).read().splitlines()
sizes = [int(w) for w in lines[-2].split()[1::2]]
theirs = dict(zip(sizes, (float(v.rstrip("k")) * 1000 for v in lines[-1].split()[1:])))
if rate is not None:
    print("handshakes (both sides, in-memory pipe): %.0f/s" % rate)
print("%8s %14s %14s %8s" % ("block", "ours MB/s", "OpenSSL MB/s", "ratio"))
for size in sorted(ours):
    if size in theirs:
        print("%8d %14.1f %14.1f %8.2f" % (size, ours[size] / 1e6, theirs[size] / 1e6, ours[size] / theirs[size]))
EOF
