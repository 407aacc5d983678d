#!/bin/sh
# Full hash check of a 1 GiB torrent from the page cache: our engine, its
# check spread over N threads, beside the CPU's SHA-1 rate one message at a
# time on as many cores, `openssl speed -elapsed -multi N -evp sha1` (ours
# hashes 16 pieces side by side where the CPU has AVX-512), and sha1sum on
# one core. Ours and openssl are timed alike: each runs for SECONDS of wall-clock
# time (ours repeats the whole check until then) and divides the bytes it
# hashed by that wall-clock time; and both run as whole processes under
# /usr/bin/time, whose wall-clock and CPU seconds the bytes are divided by
# too. (openssl's own figure sums the rates of its N processes, each over its
# own SECONDS: under load they do not all run at once, and the sum overstates
# what ran together; its whole-process rate does not.) Runs alternate (ours,
# openssl, sha1sum, ours, ...) so a busy spell falls on all; every check of
# ours must find every piece good. Prints min and median of REPS runs, the ratios of the medians,
# and the load average at the start and the end.
# Usage: bench/engine_hash/run.sh [BUILD_DIR] [REPS] [N] [SECONDS]
#   (needs mktorrent, openssl, /usr/bin/time)
set -eu
build=${1:-build}
reps=${2:-5}
cores=${3:-$(nproc)}
secs=${4:-2}
bin="$build/bench/engine_hash/engine_hash_bench"
[ -x "$bin" ] || { echo "build the target engine_hash_bench first ($bin)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/t"
# Four files of 256 MiB; piece size 1 MiB.
for i in 1 2 3 4; do
  head -c 268435456 /dev/urandom > "$work/data/t/part$i.bin"
done
mktorrent -l 20 -a http://127.0.0.1:9/announce -o "$work/t.torrent" "$work/data/t" > /dev/null
total=$(cat "$work"/data/t/*.bin | wc -c)
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Warm the page cache once so every contender reads from memory.
cat "$work"/data/t/*.bin > /dev/null

: > "$work/ours"; : > "$work/ssl"; : > "$work/sum"; : > "$work/ours_cpu"; : > "$work/ssl_cpu"
: > "$work/ours_wall"; : > "$work/ssl_wall"
i=0
while [ $i -lt "$reps" ]; do
  /usr/bin/time -f '%U %S %e' -o "$work/time" "$bin" "$work/t.torrent" "$work/data" "$cores" "$secs" > "$work/out"
  # bytes seconds GB/s good/pieces
  read -r bytes _ rate pieces < "$work/out"
  [ "${pieces%/*}" = "${pieces#*/}" ] || { echo "our check found $pieces pieces good" >&2; exit 1; }
  echo "$rate" >> "$work/ours"
  awk -v b="$bytes" '{printf "%.3f\n", b / ($1 + $2) / 1e9}' "$work/time" >> "$work/ours_cpu"
  awk -v b="$bytes" '{printf "%.3f\n", b / $3 / 1e9}' "$work/time" >> "$work/ours_wall"
  # Its summary line in kB/s (1000 bytes) over all N processes.
  /usr/bin/time -f '%U %S %e' -o "$work/time" openssl speed -elapsed -multi "$cores" -evp sha1 -bytes 16384 \
    -seconds "$secs" > "$work/out" 2>/dev/null
  rate=$(awk '/^sha1|^SHA1/ {v=$NF} END {sub(/k$/, "", v); printf "%.3f\n", v * 1000 / 1e9}' "$work/out")
  echo "$rate" >> "$work/ssl"
  # Bytes hashed: the summed rate over the fixed run time of each process.
  awk -v r="$rate" -v s="$secs" '{printf "%.3f\n", r * s / ($1 + $2)}' "$work/time" >> "$work/ssl_cpu"
  awk -v r="$rate" -v s="$secs" '{printf "%.3f\n", r * s / $3}' "$work/time" >> "$work/ssl_wall"
  start=$(date +%s.%N)
  sha1sum "$work"/data/t/*.bin > /dev/null
  end=$(date +%s.%N)
  awk -v b="$total" -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", b / (e - s) / 1e9 }' >> "$work/sum"
  i=$((i + 1))
done

spread() { sort -n | awk '{v[NR] = $1} END {printf "%s %s", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
row() {
  echo "$reps $(spread < "$2") $(spread < "$3")" | awk -v what="$1" -v target="${4:+  target $4}" '{printf "%-34s %5d %11.3f %11.3f %11.3f %11.3f %7.3f%s\n", what, $1, $2, $3, $4, $5, ($5 > 0) ? $3 / $5 : 0, target}'
}
echo "hash check of $total bytes, 1 MiB pieces, all good each run; $cores threads / processes, ${secs} s each"
printf '%-34s %5s %11s %11s %11s %11s %7s\n' "" runs "ours min" "ours med" "ref min" "ref med" ratio
row "GB/s vs openssl speed -multi $cores" "$work/ours" "$work/ssl" ">= 1.0"
row "GB/s, whole processes, vs openssl" "$work/ours_wall" "$work/ssl_wall"
row "GB per CPU-s vs openssl" "$work/ours_cpu" "$work/ssl_cpu"
row "GB/s vs sha1sum (one core)" "$work/ours" "$work/sum"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
