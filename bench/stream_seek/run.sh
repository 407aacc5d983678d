#!/bin/sh
# Time to the first byte of stream-server reads that seek into pieces not
# downloaded yet: our torrent service streams a torrent from one
# python3-libtorrent seeder on loopback (found through opentracker) whose
# upload is capped at RATE, for 256 KiB, 1 MiB and 4 MiB pieces; each seek
# is printed beside the bound piece length / RATE, then the median and
# median / bound.
# Usage: bench/stream_seek/run.sh [BUILD_DIR]   (needs python3-libtorrent, opentracker)
# HV_BENCH_RATE (bytes/s, default 4 MiB/s), HV_BENCH_SEEKS (default 15).
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
seed_py="$here/../../tests/engine/session/lt_seed_tracked.py"
bin="$build/bench/stream_seek/stream_seek_bench"
[ -x "$bin" ] || { echo "build the target stream_seek_bench first ($bin)" >&2; exit 2; }
rate=${HV_BENCH_RATE:-$((4 * 1024 * 1024))}
seeks=${HV_BENCH_SEEKS:-15}
size=$((192 * 1024 * 1024))
work=$(mktemp -d)
tracker_pid=
seeder_pid=
stop_peers() {
  [ -n "$seeder_pid" ] && kill "$seeder_pid" 2>/dev/null && wait "$seeder_pid" 2>/dev/null || true
  [ -n "$tracker_pid" ] && kill "$tracker_pid" 2>/dev/null && wait "$tracker_pid" 2>/dev/null || true
  seeder_pid=
  tracker_pid=
}
cleanup() {
  stop_peers
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$size" /dev/urandom > "$work/data.bin"
for plen in 262144 1048576 4194304; do
  run="$work/$plen"
  mkdir -p "$run/seed" "$run/tracker" "$run/cache"
  # One port for opentracker's HTTP and UDP.
  tport=$(/usr/bin/python3 -c '
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); p = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass')
  turl="http://127.0.0.1:$tport/announce"
  /usr/bin/python3 "$seed_py" "$run/seed" "$size" "$plen" "$turl" --file="$work/data.bin" --make
  hash=$(/usr/bin/python3 -c 'import sys, libtorrent as lt; print(lt.torrent_info(sys.argv[1]).info_hash())' \
    "$run/seed/payload.torrent")
  # Debian's opentracker chroots into its folder and reads the whitelist there.
  chmod 755 "$work" "$run" "$run/tracker"
  echo "$hash" > "$run/tracker/whitelist"
  opentracker -i 127.0.0.1 -p "$tport" -P "$tport" -w whitelist -d "$run/tracker" > "$run/tracker.log" 2>&1 &
  tracker_pid=$!
  for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$tport/stats" && break; sleep 0.1; done
  /usr/bin/python3 "$seed_py" "$run/seed" "$size" "$plen" "$turl" --rate="$rate" > "$run/seeder.log" 2>&1 &
  seeder_pid=$!
  while [ ! -s "$run/seed/port.txt" ]; do
    kill -0 "$seeder_pid" 2>/dev/null || { echo "the seeder ended:" >&2; cat "$run/seeder.log" >&2; exit 1; }
    sleep 0.1
  done
  "$bin" "$run/cache" "$run/seed/payload.torrent" "$run/seed/payload.bin" "$seeks" "$rate"
  stop_peers
  rm -rf "$run"
done
