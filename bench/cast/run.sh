#!/bin/sh
# Casting benchmark, inside a network namespace of its own (a veth link
# 10.79.0.1/24 stands for the LAN, nothing leaves the machine):
#  1. a 1 GiB file read whole through the LAN media server and through nginx
#     serving the same file, interleaved in the same run;
#  2. one remux preparation beside the identical ffmpeg command line run
#     directly.
# Prints the medians of REPS and both ratios.
# Usage: bench/cast/run.sh [BUILD_DIR] [REPS]   (as root; needs curl,
#   nginx-light, ffmpeg, openssl, iproute2)
set -eu
build=${1:-build}
reps=${2:-5}
bin="$build/bench/cast/cast_bench"
[ -x "$bin" ] || { echo "build the target cast_bench first ($bin)" >&2; exit 2; }
if [ "${HV_CAST_BENCH_NS:-}" != 1 ]; then
  HV_CAST_BENCH_NS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
ip link add hvb0 type veth peer name hvb1
ip addr add 10.79.0.1/24 dev hvb0
ip link set hvb0 up
ip link set hvb1 up

. "$(dirname "$0")/../support/served_payload.sh"

: > "$work/url"
"$bin" serve "$work/www/payload.bin" 10.79.0.2 > "$work/url" 2> "$work/serve.err" &
ours_pid=$!
while [ ! -s "$work/url" ]; do
  kill -0 "$ours_pid" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
  sleep 0.1
done
ours=$(cat "$work/url")

start_nginx 10.79.0.1:18080

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
whole() {
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1")
  [ "${out% *}" = "200 $size" ] || { echo "bad answer from $1: $out" >&2; exit 1; }
  echo "${out##* }" | awk -v n="$size" '{printf "%.1f\n", n / $1 / 1e6}'
}
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }

cat "$work/www/payload.bin" > /dev/null
whole "$ours" > /dev/null; whole "$nginx" > /dev/null  # warm
: > "$work/o"; : > "$work/n"
i=0
while [ $i -lt "$reps" ]; do
  whole "$ours" >> "$work/o"
  whole "$nginx" >> "$work/n"
  i=$((i + 1))
done
o=$(median < "$work/o"); n=$(median < "$work/n")
echo "1 GiB whole read, median of $reps, MB/s: media server $o, nginx $n"
echo "  runs: media server $(tr '\n' ' ' < "$work/o")| nginx $(tr '\n' ' ' < "$work/n")"
echo "  ratio to nginx: $(ratio "$o" "$n")"

# A 60 s 1080p H.264 clip with 5.1 AC-3, made once per run.
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 -f lavfi -i \
  "sine=duration=60,aformat=channel_layouts=5.1" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 \
  -shortest "$work/clip.mkv"
XDG_CACHE_HOME="$work/cache" "$bin" prepare "$work/clip.mkv" "$reps"
