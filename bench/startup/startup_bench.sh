#!/usr/bin/env bash
# Times start-up to the main window being mapped: halvane beside a bare
# GTK 4 + WebKitGTK window, alternating, in the same run. Then the hand-over:
# a second launch with a file, from its start until it ends, while a first
# copy runs: halvane beside GTK's own single-instance road (GApplication
# forwarding its files over D-Bus).
#   bench/startup/startup_bench.sh [rounds] [build dir]
# Runs under its own Xvfb and D-Bus session when none is set.
set -euo pipefail
rounds=${1:-7}
build=$(cd "${2:-$(dirname "$0")/../../build}" && pwd)
ours=$build/src/app/halvane
bare=$build/bench/startup/bench_bare_window
bare_handover=$build/bench/startup/bench_bare_handover
for p in "$ours" "$bare" "$bare_handover"; do
  [ -x "$p" ] || { echo "missing $p: build first (cmake --build build)" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$rounds" "$build"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$rounds" "$build"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

now_us() { date +%s%6N; }

# time_one NAME REPORT PATTERN CMD...: microseconds from launch to PATTERN.
time_one() {
  local report=$1 pattern=$2
  shift 2
  rm -f "$report"
  local start pid end
  start=$(now_us)
  "$@" >/dev/null 2>&1 &
  pid=$!
  local deadline=$((start + 60000000))
  while ! grep -q "$pattern" "$report" 2>/dev/null; do
    if [ "$(now_us)" -gt "$deadline" ]; then
      kill "$pid" 2>/dev/null || true
      echo "timed out: $*" >&2
      return 1
    fi
    sleep 0.002
  done
  end=$(now_us)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $((end - start))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
minimum() { sort -n | head -n 1; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

ours_times=() bare_times=()
for ((i = 0; i < rounds + 1; i++)); do
  o=$(HV_TEST_REPORT=$work/ours.jsonl time_one "$work/ours.jsonl" '"event":"mapped","height":660' "$ours")
  b=$(time_one "$work/bare.txt" mapped "$bare" "$work/bare.txt")
  # The first round warms the caches and is not counted.
  if [ "$i" -gt 0 ]; then
    ours_times+=("$o")
    bare_times+=("$b")
  fi
done

om=$(printf '%s\n' "${ours_times[@]}" | median)
bm=$(printf '%s\n' "${bare_times[@]}" | median)
on=$(printf '%s\n' "${ours_times[@]}" | minimum)
bn=$(printf '%s\n' "${bare_times[@]}" | minimum)

# time_exit CMD...: microseconds from launch until CMD ends.
time_exit() {
  local start
  start=$(now_us)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  echo $(($(now_us) - start))
}
clip=$work/clip.mkv
: >"$clip"
# The first copies, each waited for until it takes launches.
HV_TEST_REPORT=$work/first.jsonl "$ours" >/dev/null 2>&1 &
first_ours=$!
HV_BENCH_REPORT=$work/first_bare.txt "$bare_handover" >/dev/null 2>&1 &
first_bare=$!
trap 'kill $first_ours $first_bare 2>/dev/null; wait; rm -rf "$work"' EXIT
for ((w = 0; w < 3000; w++)); do
  grep -q '"event":"mapped","height":660' "$work/first.jsonl" 2>/dev/null && break
  sleep 0.02
done
gdbus wait --session --timeout 60 app.halvane.bench.handover
ours_hand=() bare_hand=()
for ((i = 0; i < rounds + 1; i++)); do
  o=$(HV_TEST_REPORT=$work/second.jsonl time_exit "$ours" "$clip")
  b=$(time_exit "$bare_handover" "$clip")
  if [ "$i" -gt 0 ]; then
    ours_hand+=("$o")
    bare_hand+=("$b")
  fi
done
hm=$(printf '%s\n' "${ours_hand[@]}" | median)
hbm=$(printf '%s\n' "${bare_hand[@]}" | median)
hn=$(printf '%s\n' "${ours_hand[@]}" | minimum)
hbn=$(printf '%s\n' "${bare_hand[@]}" | minimum)
handed=$(grep -c '"event":"pending"' "$work/first.jsonl" || true)
forwarded=$(grep -c opened "$work/first_bare.txt" || true)

printf 'start-up to main window mapped, %d rounds each, alternating\n' "$rounds"
awk -v o="$om" -v b="$bm" -v on="$on" -v bn="$bn" 'BEGIN {
  printf "                     %8s %8s\n", "min ms", "med ms"
  printf "  halvane            %8.1f %8.1f\n", on / 1000, o / 1000
  printf "  bare GTK+WebKitGTK %8.1f %8.1f\n", bn / 1000, b / 1000
  printf "  ratio              %8.2f %8.2f\n", on / bn, o / b
}'
printf 'second launch handing a file to the first, until it ends, %d rounds each\n' "$rounds"
awk -v o="$hm" -v b="$hbm" -v on="$hn" -v bn="$hbn" 'BEGIN {
  printf "                     %8s %8s\n", "min ms", "med ms"
  printf "  halvane            %8.1f %8.1f\n", on / 1000, o / 1000
  printf "  GApplication open  %8.1f %8.1f\n", bn / 1000, b / 1000
  printf "  ratio              %8.2f %8.2f\n", on / bn, o / b
}'
echo "  (first copies took $handed and $forwarded of $((rounds + 1)) hand-overs)"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
