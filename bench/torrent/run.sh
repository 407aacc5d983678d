#!/bin/sh
# Downloads one 512 MiB torrent from the same python3-libtorrent seeder on
# loopback with our engine and with aria2c, each timed as a whole process,
# and prints both times and their
# ratio; then the time to the first byte of stream reads at random offsets
# of a torrent still downloading from a rate-limited seeder, beside the
# bound piece length / rate.
# Usage: bench/torrent/run.sh [BUILD_DIR]   (needs python3-libtorrent, aria2)
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
peer="$here/../../tests/engine/live_torrent/peer.py"
bin="$build/bench/torrent/torrent_fetch_bench"
[ -x "$bin" ] || { echo "build the target torrent_fetch_bench first ($bin)" >&2; exit 2; }
work=$(mktemp -d)
seeder_pid=
cleanup() {
  [ -n "$seeder_pid" ] && kill "$seeder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

size=$((512 * 1024 * 1024))
plen=$((1024 * 1024))
/usr/bin/python3 "$peer" make "$work" "$plen" payload.bin "$size" > /dev/null
cat "$work/payload.bin" > /dev/null

# One seeder for both downloads; it dials aria2c when told to.
mkfifo "$work/ctl"
/usr/bin/python3 "$peer" seed "$work" < "$work/ctl" &
seeder_pid=$!
exec 3> "$work/ctl"
while [ ! -f "$work/port.txt" ]; do sleep 0.1; done
port=$(cat "$work/port.txt")

mkdir -p "$work/ours"
# Both timed the same way: the whole process, from its start to its exit.
start=$(date +%s.%N)
"$bin" download "$work/t.torrent" "$work/ours" "$port" > /dev/null
end=$(date +%s.%N)
ours=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
cmp -s "$work/payload.bin" "$work/ours/payload.bin" || { echo "our download differs" >&2; exit 1; }
rm -rf "$work/ours"

mkdir -p "$work/aria"
aport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(date +%s.%N)
aria2c --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
  --file-allocation=none --listen-port="$aport" --quiet=true --dir="$work/aria" "$work/t.torrent" &
aria_pid=$!
# The seeder dials aria2c once it listens, and again should that fail.
n=0
while kill -0 "$aria_pid" 2>/dev/null; do
  [ $((n % 20)) -eq 1 ] && echo "connect $aport" >&3
  n=$((n + 1))
  sleep 0.1
done
end=$(date +%s.%N)
aria=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
cmp -s "$work/payload.bin" "$work/aria/payload.bin" || { echo "aria2c's download differs" >&2; exit 1; }
rm -rf "$work/aria"
exec 3>&-
kill "$seeder_pid" 2>/dev/null || true
wait "$seeder_pid" 2>/dev/null || true
seeder_pid=

echo "512 MiB from python3-libtorrent on loopback:"
echo "  ours   $ours s"
echo "  aria2c $aria s"
awk -v o="$ours" -v a="$aria" 'BEGIN { printf "  ratio (ours / aria2c) %.2f\n", o / a }'

# Time to first byte against a seeder limited to 8 MiB/s.
rate=$((8 * 1024 * 1024))
rm -f "$work/port.txt"
mkfifo "$work/ctl2"
/usr/bin/python3 "$peer" seed "$work" "$rate" < "$work/ctl2" &
seeder_pid=$!
exec 4> "$work/ctl2"
while [ ! -f "$work/port.txt" ]; do sleep 0.1; done
port=$(cat "$work/port.txt")
mkdir -p "$work/ttfb"
echo "time to first byte at random offsets, seeder limited to 8 MiB/s, 1 MiB pieces:"
"$bin" ttfb "$work/t.torrent" "$work/ttfb" "$port" 10 | sed 's/^/  /'
awk -v p="$plen" -v r="$rate" 'BEGIN { printf "  bound piece length / rate: %.3f s\n", p / r }'
exec 4>&-
