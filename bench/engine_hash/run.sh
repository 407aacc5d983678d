#!/bin/sh
# Full hash check of a 1 GiB torrent: our engine beside sha1sum over the
# same files and the CPU's SHA-1 ceiling from `openssl speed -evp sha1`.
# Usage: bench/engine_hash/run.sh [BUILD_DIR]   (needs mktorrent, openssl)
set -eu
build=${1:-build}
bin="$build/bench/engine_hash/engine_hash_bench"
[ -x "$bin" ] || { echo "build the target engine_hash_bench first ($bin)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/t"
# Four files of 256 MiB; piece size 1 MiB.
for i in 1 2 3 4; do
  head -c 268435456 /dev/urandom > "$work/data/t/part$i.bin"
done
mktorrent -l 20 -a http://127.0.0.1:9/announce -o "$work/t.torrent" "$work/data/t" > /dev/null
total=$(cat "$work"/data/t/*.bin | wc -c)

# Warm the page cache once so every contender reads from memory.
cat "$work"/data/t/*.bin > /dev/null

ours=$("$bin" "$work/t.torrent" "$work/data")
ours_gbs=$(echo "$ours" | awk '{print $3}')
pieces=$(echo "$ours" | awk '{print $4}')

start=$(date +%s.%N)
sha1sum "$work"/data/t/*.bin > /dev/null
end=$(date +%s.%N)
sha1sum_gbs=$(awk -v b="$total" -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", b / (e - s) / 1e9 }')

# Last column of the 16384-byte block row, in kB/s (1000 bytes).
ceiling_kbs=$(openssl speed -evp sha1 -bytes 16384 -seconds 3 2>/dev/null | awk '/^sha1|^SHA1/ {v=$NF} END {sub(/k$/, "", v); print v}')
ceiling_gbs=$(awk -v k="$ceiling_kbs" 'BEGIN { printf "%.3f", k * 1000 / 1e9 }')

printf 'torrent: %s bytes, pieces good %s\n' "$total" "$pieces"
printf '%-28s %8s GB/s\n' "engine full check" "$ours_gbs" \
  "sha1sum over the same files" "$sha1sum_gbs" \
  "openssl speed -evp sha1" "$ceiling_gbs"
awk -v o="$ours_gbs" -v c="$ceiling_gbs" -v s="$sha1sum_gbs" \
  'BEGIN { printf "ours / SHA-1 ceiling: %.2f   ours / sha1sum: %.2f\n", o / c, o / s }'
