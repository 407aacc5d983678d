#!/bin/sh
# Full hash check of a 1 GiB torrent from the page cache: our engine (its
# check spread over the cores) beside the CPU's SHA-1 ceiling on as many
# cores, `openssl speed -multi N -evp sha1`, and sha1sum on one core. Each
# is run REPS times, interleaved; our check must find every piece good.
# Usage: bench/engine_hash/run.sh [BUILD_DIR] [REPS]   (needs mktorrent, openssl)
set -eu
build=${1:-build}
reps=${2:-5}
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
cores=$(nproc)

# Warm the page cache once so every contender reads from memory.
cat "$work"/data/t/*.bin > /dev/null

: > "$work/ours"; : > "$work/ssl"; : > "$work/sum"
i=0
while [ $i -lt "$reps" ]; do
  ours=$("$bin" "$work/t.torrent" "$work/data")
  pieces=$(echo "$ours" | awk '{print $4}')
  [ "${pieces%/*}" = "${pieces#*/}" ] || { echo "our check found $pieces pieces good" >&2; exit 1; }
  echo "$ours" | awk '{print $3}' >> "$work/ours"
  # Its summary line in kB/s (1000 bytes) over all N processes.
  openssl speed -multi "$cores" -evp sha1 -bytes 16384 -seconds 2 2>/dev/null |
    awk '/^sha1|^SHA1/ {v=$NF} END {sub(/k$/, "", v); printf "%.3f\n", v * 1000 / 1e9}' >> "$work/ssl"
  start=$(date +%s.%N)
  sha1sum "$work"/data/t/*.bin > /dev/null
  end=$(date +%s.%N)
  awk -v b="$total" -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", b / (e - s) / 1e9 }' >> "$work/sum"
  i=$((i + 1))
done

spread() { sort -n | awk '{v[NR] = $1} END {printf "%s %s", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
row() {
  echo "$reps $(spread < "$2") $(spread < "$3")" | awk -v what="$1" '{printf "%-34s %5d %11.3f %11.3f %11.3f %11.3f %7.3f\n", what, $1, $2, $3, $4, $5, ($5 > 0) ? $3 / $5 : 0}'
}
echo "hash check of $total bytes, 1 MiB pieces, all good each run; GB/s; $cores cores"
printf '%-34s %5s %11s %11s %11s %11s %7s\n' "" runs "ours min" "ours med" "ref min" "ref med" ratio
row "vs openssl speed -multi $cores" "$work/ours" "$work/ssl"
row "vs sha1sum (one core)" "$work/ours" "$work/sum"
