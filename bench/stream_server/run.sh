#!/bin/sh
# Reads a completed 1 GiB torrent file whole through our stream server (the
# torrent service on a loopback-only session: the engine's file stream behind
# the local stream server) and the same file through nginx, in the same run;
# beside them the same file through our stream server as a plain file, which
# shows the server's own cost. Then the time to the first byte of range reads
# at spread offsets. Prints each figure (median of REPS) and ratios to nginx.
# Usage: bench/stream_server/run.sh [BUILD_DIR] [REPS] [PIECE_KIB]
#   (needs curl, nginx-light, python3-libtorrent, openssl)
set -eu
build=${1:-build}
reps=${2:-5}
piece_kib=${3:-1024}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/stream_server/stream_server_bench_serve"
[ -x "$bin" ] || { echo "build the target stream_server_bench_serve first ($bin)" >&2; exit 2; }
work=$(mktemp -d)
ours_pid=
nginx_pid=
cleanup() {
  if [ -n "$ours_pid" ]; then kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/www" "$work/cache"
size=$((1024 * 1024 * 1024))
# AES-CTR over zeros: incompressible and far quicker than /dev/urandom.
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null |
  head -c "$size" > "$work/www/payload.bin"
[ "$(stat -c %s "$work/www/payload.bin")" = "$size" ] || { echo "could not make the data" >&2; exit 1; }

# Debian's libtorrent binding is for Debian's interpreter.
/usr/bin/python3 - "$here/../../tests/support/python" "$work/www/payload.bin" "$((piece_kib * 1024))" "$work/payload.torrent" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import ltkit
ltkit.make_torrent(sys.argv[2], int(sys.argv[3]), sys.argv[4])
PY

: > "$work/urls"
"$bin" "$work/cache" "$work/payload.torrent" "$work/www/payload.bin" > "$work/urls" 2> "$work/serve.err" &
ours_pid=$!
while [ "$(wc -l < "$work/urls")" -lt 3 ]; do
  kill -0 "$ours_pid" 2>/dev/null || { cat "$work/serve.err" >&2; echo "the stream server did not start" >&2; exit 1; }
  sleep 0.1
done
check=$(sed -n 1p "$work/urls" | cut -d' ' -f2)
torrent=$(sed -n 2p "$work/urls")
plain=$(sed -n 3p "$work/urls")

# nginx as this user on a free loopback port, files from the work folder.
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
  }
}
CONF
mkdir -p "$work/tmp"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
nginx="http://127.0.0.1:$nport/payload.bin"
for i in $(seq 50); do curl -s -o /dev/null "$nginx" -r 0-0 && break; sleep 0.1; done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# MB/s (10^6 bytes) of one whole read.
whole() {
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")
  [ "${out% *}" = "200 $size" ] || { echo "bad answer from $1: $out" >&2; exit 1; }
  echo "${out##* }" | awk -v n="$size" '{printf "%.1f\n", n / $1 / 1e6}'
}
ttfb() {
  # Median time to first byte of 31 one-MiB range reads at spread offsets.
  i=0
  while [ $i -lt 31 ]; do
    off=$(( (i * 34567891) % (size - 1048576) ))
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -r "$off-$((off + 1048575))" "$1"
    i=$((i + 1))
  done | median
}
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

cat "$work/www/payload.bin" > /dev/null
for u in "$torrent" "$plain" "$nginx"; do whole "$u" > /dev/null; done  # warm
: > "$work/t"; : > "$work/p"; : > "$work/n"
i=0
while [ $i -lt "$reps" ]; do  # interleaved, so a busy moment hits all three
  whole "$torrent" >> "$work/t"
  whole "$plain" >> "$work/p"
  whole "$nginx" >> "$work/n"
  i=$((i + 1))
done
t=$(median < "$work/t"); p=$(median < "$work/p"); n=$(median < "$work/n")
echo "1 GiB torrent file, piece $piece_kib KiB, initial check and add ${check}s"
echo "whole read, median of $reps, MB/s: torrent stream $t, plain-file stream $p, nginx $n"
echo "  runs: torrent $(tr '\n' ' ' < "$work/t")| plain $(tr '\n' ' ' < "$work/p")| nginx $(tr '\n' ' ' < "$work/n")"
echo "  ratio to nginx: torrent stream $(ratio "$t" "$n"), plain-file stream $(ratio "$p" "$n")"
t=$(ttfb "$torrent"); n=$(ttfb "$nginx")
echo "range read, median time to first byte: torrent stream ${t}s, nginx ${n}s, ratio $(ratio "$t" "$n")"
