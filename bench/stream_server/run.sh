#!/bin/sh
# Reads a completed 1 GiB torrent file whole through our stream server (the
# torrent service on a loopback-only session: the engine's file stream behind
# the local stream server) and the same file through nginx with sendfile off
# and with sendfile on, in the same run; beside them the same file through
# our stream server as a plain file, which shows the server's own cost. Each
# read is timed by curl with the server's CPU counted across it; every body
# is read once more and its SHA-1 checked. The four alternate round by round,
# their order turned about every other round. On loopback the rate is curl's
# own limit (every server reaches about the same): the figure compared is
# the server's CPU per GiB; the rates are printed to show they are alike.
# Then the time to the first byte of range reads at spread offsets. Prints
# min and median of REPS runs, the ratios of the medians to nginx, the
# targets, and the load average at the start and the end.
# Usage: bench/stream_server/run.sh [BUILD_DIR] [REPS] [PIECE_KIB]
#   (needs curl, nginx-light, python3-libtorrent, openssl)
set -eu
build=${1:-build}
reps=${2:-5}
piece_kib=${3:-1024}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/stream_server/stream_server_bench_serve"
[ -x "$bin" ] || { echo "build the target stream_server_bench_serve first ($bin)" >&2; exit 2; }
. "$here/../support/served_payload.sh"
mkdir -p "$work/cache"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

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
start_nginx "127.0.0.1:$nport" "sendfile off;" nginx_off
nginx_off=$nginx nginx_off_pid=$nginx_pid
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start_nginx "127.0.0.1:$nport" "sendfile on;" nginx_on
nginx_on=$nginx nginx_on_pid=$nginx_pid

# CPU time in ns of a process and all its threads, or of several processes.
cpu_ns() {
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat; done 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'
}
nginx_pids() { echo "$1 $(pgrep -P "$1" | tr '\n' ' ')"; }
# One whole read, timed by curl; appends "MB/s CPU-ms-per-GiB" to $2.
# $3...: the server's processes, whose CPU is counted across the read.
whole() {
  url=$1; out_file=$2; shift 2
  c0=$(cpu_ns "$@")
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$url")
  c1=$(cpu_ns "$@")
  [ "${out% *}" = "200 $size" ] || { echo "bad answer from $url: $out" >&2; exit 1; }
  echo "${out##* } $c0 $c1" | awk -v n="$size" '{printf "%.1f %.1f\n", n / $1 / 1e6, ($3 - $2) / 1e6 * (1073741824 / n)}' >> "$out_file"
}
# The bytes themselves, read apart from the timed reads.
check() {
  got=$(curl -s "$1" | sha1sum | cut -d' ' -f1)
  [ "$got" = "$want_sha1" ] || { echo "wrong bytes from $1: SHA-1 $got, want $want_sha1" >&2; exit 1; }
}
ttfb() {
  # Times to first byte of 31 one-MiB range reads at spread offsets.
  i=0
  while [ $i -lt 31 ]; do
    off=$(( (i * 34567891) % (size - 1048576) ))
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -r "$off-$((off + 1048575))" "$1"
    i=$((i + 1))
  done
}
col() { cut -d' ' -f"$1" "$2"; }
# "min median" of a column of numbers.
spread() { sort -n | awk '{v[NR] = $1} END {printf "%s %s", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# A table row: what, ours file/column, reference file/column.
# A table row: what, ours file/column, reference file/column[, target].
row() {
  a=$(col "$3" "$2" | spread); b=$(col "$5" "$4" | spread)
  echo "$(wc -l < "$2") $a $b" | awk -v what="$1" -v target="${6:+  target $6}" '{printf "%-44s %5d %11.3f %11.3f %11.3f %11.3f %7.3f%s\n", what, $1, $2, $3, $4, $5, ($5 > 0) ? $3 / $5 : 0, target}'
}

want_sha1=$(sha1sum < "$work/www/payload.bin" | cut -d' ' -f1)
cat "$work/www/payload.bin" > /dev/null
for u in "$torrent" "$plain" "$nginx_off" "$nginx_on"; do curl -s -o /dev/null "$u"; done  # warm
: > "$work/t"; : > "$work/p"; : > "$work/n"; : > "$work/s"
one() {
  case $1 in
    t) whole "$torrent" "$work/t" "$ours_pid" ;;
    p) whole "$plain" "$work/p" "$ours_pid" ;;
    n) whole "$nginx_off" "$work/n" $(nginx_pids "$nginx_off_pid") ;;
    s) whole "$nginx_on" "$work/s" $(nginx_pids "$nginx_on_pid") ;;
  esac
}
i=0
while [ $i -lt "$reps" ]; do  # alternating, so a busy moment hits all four
  if [ $((i % 2)) = 0 ]; then order="t n p s"; else order="s p n t"; fi
  for x in $order; do one "$x"; done
  for u in "$torrent" "$plain" "$nginx_off" "$nginx_on"; do check "$u"; done
  i=$((i + 1))
done
ttfb "$torrent" > "$work/tt"; ttfb "$nginx_off" > "$work/nt"
echo "1 GiB torrent file, piece $piece_kib KiB, initial check and add ${check}s; every body SHA-1 checked"
echo "ours: torrent stream / plain-file stream; ref: nginx, sendfile off or on; ratio = medians"
echo "the rate is curl's limit on loopback, alike for every server: CPU per GiB is the figure"
printf '%-44s %5s %11s %11s %11s %11s %7s\n' "" runs "ours min" "ours med" "ref min" "ref med" ratio
row "torrent stream CPU ms/GiB vs sendfile off" "$work/t" 2 "$work/n" 2 "<= 1.0"
row "torrent stream CPU ms/GiB vs sendfile on" "$work/t" 2 "$work/s" 2 "<= 1.0"
row "plain-file stream CPU ms/GiB vs sendfile off" "$work/p" 2 "$work/n" 2 "<= 1.0"
row "plain-file stream CPU ms/GiB vs sendfile on" "$work/p" 2 "$work/s" 2 "<= 1.0"
row "torrent stream MB/s vs sendfile off (curl)" "$work/t" 1 "$work/n" 1
row "torrent stream MB/s vs sendfile on (curl)" "$work/t" 1 "$work/s" 1
row "range read first byte s vs sendfile off" "$work/tt" 1 "$work/nt" 1
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
