#!/bin/sh
# Downloads one 512 MiB torrent from one and from four python3-libtorrent
# seeders on loopback with our engine and with aria2c, stream encryption
# (RC4) required on every side, each timed as a whole process with its CPU
# time; the two tools alternate run by run so the machine's load falls on
# both alike. Prints min and median of time and CPU per MiB and the ratios;
# every download is compared with the payload. Then the time to the first
# byte of stream reads at random offsets of a torrent still downloading
# from a rate-limited seeder, beside the bound piece length / rate. Last,
# the payload the seeders sent per byte kept, by their own count, for ours
# and for python3-libtorrent's leecher from the same seeders: one seeder
# unpaced and paced, four seeders, and ours reading a stream from start to
# end with three seeks ahead into parts not there yet.
# Usage: bench/torrent/run.sh [BUILD_DIR] [RUNS]   (needs python3-libtorrent, aria2)
# HV_BENCH_TTFB=0 leaves out the time-to-first-byte part, HV_BENCH_WASTE=0
# the payload part, HV_BENCH_TIMES=0 the timed downloads.
set -eu
build=${1:-build}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
peer="$here/../../tests/engine/live_torrent/peer.py"
bin="$build/bench/torrent/torrent_fetch_bench"
[ -x "$bin" ] || { echo "build the target torrent_fetch_bench first ($bin)" >&2; exit 2; }
work=$(mktemp -d)
seeder_pids=
cleanup() {
  for p in $seeder_pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

size=$((512 * 1024 * 1024))
mib=512
plen=$((1024 * 1024))
/usr/bin/python3 "$peer" make "$work" "$plen" payload.bin "$size" > /dev/null
cat "$work/payload.bin" > /dev/null

# Four seeders, each in a folder of its own linking the same payload; each
# dials aria2c when told to on its input.
ports=
for i in 0 1 2 3; do
  d="$work/s$i"
  mkdir "$d"
  ln -s "$work/payload.bin" "$d/payload.bin"
  ln -s "$work/t.torrent" "$d/t.torrent"
  mkfifo "$d/ctl"
  HV_LT_ENCRYPTION=forced /usr/bin/python3 "$peer" seed "$d" < "$d/ctl" &
  seeder_pids="$seeder_pids $!"
done
for i in 0 1 2 3; do
  d="$work/s$i"
  eval "exec $((3 + i))> \"\$d/ctl\""
  while [ ! -f "$d/port.txt" ]; do sleep 0.1; done
  ports="$ports${ports:+,}$(cat "$d/port.txt")"
done

# One whole process under /usr/bin/time: "elapsed user system" in $work/t.
timed() {
  /usr/bin/time -f "%e %U %S" -o "$work/t" "$@"
}

ours() {  # SEEDERS
  mkdir -p "$work/ours"
  HV_BENCH_MSE=forced timed "$bin" download "$work/t.torrent" "$work/ours" "$(echo "$ports" | cut -d, -f1-"$1")" > /dev/null
  cmp -s "$work/payload.bin" "$work/ours/payload.bin" || { echo "our download differs" >&2; exit 1; }
  rm -rf "$work/ours"
}

aria() {  # SEEDERS
  mkdir -p "$work/aria"
  aport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  timed aria2c --seed-time=0 --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false \
    --bt-require-crypto=true --bt-min-crypto-level=arc4 \
    --file-allocation=none --listen-port="$aport" --quiet=true --dir="$work/aria" "$work/t.torrent" &
  aria_pid=$!
  # The seeders dial aria2c once it listens, and again should that fail.
  tick=0
  while kill -0 "$aria_pid" 2>/dev/null; do
    if [ $((tick % 20)) -eq 1 ]; then
      k=0
      while [ "$k" -lt "$1" ]; do echo "connect $aport" >&$((3 + k)); k=$((k + 1)); done
    fi
    tick=$((tick + 1))
    sleep 0.05
  done
  wait "$aria_pid" || { echo "aria2c failed" >&2; exit 1; }
  cmp -s "$work/payload.bin" "$work/aria/payload.bin" || { echo "aria2c's download differs" >&2; exit 1; }
  rm -rf "$work/aria"
}

# Appends "seconds cpu-ms-per-MiB" of the last timed run to FILE.
record() {
  awk -v m="$mib" '{ printf "%s %.2f\n", $1, ($2 + $3) * 1000 / m }' "$work/t" >> "$1"
}

[ "${HV_BENCH_TIMES:-1}" = 0 ] && runs=0
for r in $(seq "$runs"); do
  for n in 1 4; do
    # Which goes first turns about every run.
    if [ $((r % 2)) = 1 ]; then
      ours "$n"; record "$work/ours$n"
      aria "$n"; record "$work/aria$n"
    else
      aria "$n"; record "$work/aria$n"
      ours "$n"; record "$work/ours$n"
    fi
  done
done

# min and median of column C of FILE
minmed() {
  cut -d' ' -f"$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'
}

# what, ours file, reference file, column[, target]: a row of the table.
row() {
  echo "$(wc -l < "$2") $(minmed "$2" "$4") $(minmed "$3" "$4")" | awk -v what="$1" -v target="${5:+  target $5}" \
    '{printf "%-34s %5d %11.3f %11.3f %11.3f %11.3f %7.3f%s\n", what, $1, $2, $3, $4, $5, ($5 > 0) ? $3 / $5 : 0, target}'
}

if [ "$runs" -gt 0 ]; then
echo "512 MiB from python3-libtorrent on loopback, RC4 required on both sides, $runs runs each, alternating;"
echo "ours: torrent_fetch_bench; ref: aria2c; each a whole process, CPU = user + system"
printf '%-34s %5s %11s %11s %11s %11s %7s\n' "" runs "ours min" "ours med" "ref min" "ref med" ratio
row "time s, 1 seeder" "$work/ours1" "$work/aria1" 1 "<= 0.8"
row "CPU ms per MiB, 1 seeder" "$work/ours1" "$work/aria1" 2
row "time s, 4 seeders" "$work/ours4" "$work/aria4" 1 "<= 0.8"
row "CPU ms per MiB, 4 seeders" "$work/ours4" "$work/aria4" 2 "<= 1.0"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

for i in 0 1 2 3; do eval "exec $((3 + i))>&-"; done
for p in $seeder_pids; do wait "$p" 2>/dev/null || true; done
seeder_pids=

if [ "${HV_BENCH_TTFB:-1}" != 0 ]; then
# Time to first byte against a seeder limited to 8 MiB/s.
rate=$((8 * 1024 * 1024))
rm -f "$work/port.txt"
mkfifo "$work/ctl2"
/usr/bin/python3 "$peer" seed "$work" "$rate" < "$work/ctl2" &
seeder_pids=$!
exec 4> "$work/ctl2"
while [ ! -f "$work/port.txt" ]; do sleep 0.1; done
port=$(cat "$work/port.txt")
mkdir -p "$work/ttfb"
echo "time to first byte at random offsets, seeder limited to 8 MiB/s, 1 MiB pieces:"
"$bin" ttfb "$work/t.torrent" "$work/ttfb" "$port" 10 | sed 's/^/  /'
awk -v p="$plen" -v r="$rate" 'BEGIN { printf "  bound piece length / rate: %.3f s\n", p / r }'
exec 4>&-
kill $seeder_pids 2>/dev/null || true
seeder_pids=
fi

[ "${HV_BENCH_WASTE:-1}" = 0 ] && exit 0
# Payload sent per byte kept: 128 MiB, 1 MiB pieces, four unpaced seeders
# and one paced at 8 MiB/s, each counting what it sent in uploaded.txt.
wsize=$((128 * 1024 * 1024))
w="$work/w"
mkdir -p "$w/data"
/usr/bin/python3 "$peer" make "$w/data" "$plen" payload.bin "$wsize" > /dev/null
wseed() {  # NAME [RATE]
  d="$w/$1"
  mkdir "$d"
  ln -s "$w/data/payload.bin" "$d/payload.bin"
  ln -s "$w/data/t.torrent" "$d/t.torrent"
  mkfifo "$d/ctl"
  /usr/bin/python3 "$peer" seed "$d" ${2:+"$2"} < "$d/ctl" &
  seeder_pids="$seeder_pids $!"
}
for i in 0 1 2 3; do wseed "u$i"; done
wseed paced $((8 * 1024 * 1024))
# Descriptors stay single-digit: a POSIX shell need not take more.
k=3
for n in u0 u1 u2 u3 paced; do
  eval "exec $k> \"\$w/$n/ctl\""
  k=$((k + 1))
  while [ ! -f "$w/$n/port.txt" ]; do sleep 0.1; done
done
mkfifo "$w/ltctl"
exec 8<> "$w/ltctl"
wport() { cat "$w/$1/port.txt"; }
# The payload the named seeders have sent together, once it settles.
sent() {
  last=-1
  while :; do
    sleep 1
    now=0
    for n in "$@"; do now=$((now + $(cat "$w/$n/uploaded.txt" 2>/dev/null || echo 0))); done
    [ "$now" = "$last" ] && break
    last=$now
  done
  echo "$now"
}
ratio() { awk -v a="$1" -v b="$2" -v s="$wsize" 'BEGIN { printf "%.3f", (b - a) / s }'; }
ours_w() {  # MODE SEEDERS [SEEKS]
  mode=$1 names=$2
  ports=
  for n in $names; do ports="$ports${ports:+,}$(wport "$n")"; done
  before=$(sent $names)
  rm -rf "$w/out"; mkdir "$w/out"
  t=$("$bin" "$mode" "$w/data/t.torrent" "$w/out" "$ports" ${3:+"$3"} 2>/dev/null | cut -d' ' -f1)
  cmp -s "$w/data/payload.bin" "$w/out/payload.bin" || { echo "our download differs" >&2; exit 1; }
  echo "$(ratio "$before" "$(sent $names)") $t"
}
lt_w() {  # SEEDERS
  names=$1
  ports=
  for n in $names; do ports="$ports${ports:+,}$(wport "$n")"; done
  before=$(sent $names)
  rm -rf "$w/lt"; mkdir "$w/lt"
  start=$(date +%s.%N)
  # Its input stays open: the peer ends when it closes.
  /usr/bin/python3 "$peer" fetch "$w/data" "$w/lt" "$ports" > "$w/lt.out" < "$w/ltctl" &
  lt_pid=$!
  while ! grep -q done "$w/lt.out" 2>/dev/null; do sleep 0.05; done
  end=$(date +%s.%N)
  kill "$lt_pid" 2>/dev/null || true
  wait "$lt_pid" 2>/dev/null || true
  cmp -s "$w/data/payload.bin" "$w/lt/payload.bin" || { echo "libtorrent's download differs" >&2; exit 1; }
  echo "$(ratio "$before" "$(sent $names)") $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')"
}
echo "payload sent per byte kept, 128 MiB, 1 MiB pieces (goal <= 1.02, with seeks <= 1.05):"
printf "  %-36s %-18s %-18s\n" case "ours (ratio, s)" "libtorrent (ratio, s)"
row() { printf "  %-36s %-18s %-18s\n" "$1" "$2" "$3"; }
row "one seeder, unpaced" "$(ours_w download u0)" "$(lt_w u0)"
row "one seeder, 8 MiB/s" "$(ours_w download paced)" "$(lt_w paced)"
row "four seeders, unpaced" "$(ours_w download "u0 u1 u2 u3")" "$(lt_w "u0 u1 u2 u3")"
row "stream, three seeks, 8 MiB/s" "$(ours_w stream paced 3)" "(download) $(lt_w paced)"
