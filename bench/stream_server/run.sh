#!/bin/sh
# Reads a 1 GiB file whole through our stream server and through nginx on
# loopback in the same run, then the time to the first byte of range reads
# at random offsets; prints each figure and our/nginx ratios.
# Usage: bench/stream_server/run.sh [BUILD_DIR]   (needs curl, nginx-light)
set -eu
build=${1:-build}
bin="$build/bench/stream_server/stream_server_bench_serve"
[ -x "$bin" ] || { echo "build the target stream_server_bench_serve first ($bin)" >&2; exit 2; }
work=$(mktemp -d)
ours_pid=
nginx_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/www"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/www/payload.bin"
size=$(stat -c %s "$work/www/payload.bin")

"$bin" "$work/www/payload.bin" > "$work/port" &
ours_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
ours="http://127.0.0.1:$(cat "$work/port")/t/0000000000000000000000000000000000000000/0/payload.bin"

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
theirs="http://127.0.0.1:$nport/payload.bin"
for i in $(seq 50); do curl -s -o /dev/null "$theirs" -r 0-0 && break; sleep 0.1; done

whole() {
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")
  [ "${out% *}" = "200 $size" ] || { echo "bad answer from $1: $out" >&2; exit 1; }
  echo "${out##* }"
}
ttfb() {
  # Median time to first byte of 31 one-MiB range reads at spread offsets.
  i=0
  while [ $i -lt 31 ]; do
    off=$(( (i * 34567891) % (size - 1048576) ))
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -r "$off-$((off + 1048575))" "$1"
    i=$((i + 1))
  done | sort -n | sed -n 16p
}

cat "$work/www/payload.bin" > /dev/null
whole "$ours" > /dev/null; whole "$theirs" > /dev/null  # warm
o=$(whole "$ours"); n=$(whole "$theirs")
echo "whole 1 GiB read: ours ${o}s, nginx ${n}s, ratio $(echo "$o $n" | awk '{printf "%.2f", $1 / $2}')"
o=$(ttfb "$ours"); n=$(ttfb "$theirs")
echo "range read, median time to first byte: ours ${o}s, nginx ${n}s, ratio $(echo "$o $n" | awk '{printf "%.2f", $1 / $2}')"
