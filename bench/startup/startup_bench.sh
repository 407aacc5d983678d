#!/usr/bin/env bash
# Times start-up to the main window being mapped: halvane beside a bare
# GTK 4 + WebKitGTK window, alternating, in the same run.
#   bench/startup/startup_bench.sh [rounds] [build dir]
# Runs under its own Xvfb when no display is set.
set -euo pipefail
rounds=${1:-7}
build=$(cd "${2:-$(dirname "$0")/../../build}" && pwd)
ours=$build/src/app/halvane
bare=$build/bench/startup/bench_bare_window
for p in "$ours" "$bare"; do
  [ -x "$p" ] || { echo "missing $p: build first (cmake --build build)" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$rounds" "$build"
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
printf 'start-up to main window mapped, %d rounds each, alternating\n' "$rounds"
awk -v o="$om" -v b="$bm" -v on="$on" -v bn="$bn" 'BEGIN {
  printf "                     %8s %8s\n", "min ms", "med ms"
  printf "  halvane            %8.1f %8.1f\n", on / 1000, o / 1000
  printf "  bare GTK+WebKitGTK %8.1f %8.1f\n", bn / 1000, b / 1000
  printf "  ratio              %8.2f %8.2f\n", on / bn, o / b
}'
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
