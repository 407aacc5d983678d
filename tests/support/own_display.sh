#!/usr/bin/env bash
# Runs a test under an X server of its own, so tests with windows run side by
# side: Xvfb picks a free display number itself (-displayfd) and says it once
# it takes clients. -noreset: by default the server resets when its last
# client leaves and drops whoever connects meanwhile, as a test's next
# program does.
set -u
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
test_pid=
cleanup() {
  [ -n "$test_pid" ] && kill "$test_pid" 2>/dev/null
  kill "$server" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP
for ((i = 0; i < 600; i++)); do
  grep -q . "$dir/display" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
n=$(head -n 1 "$dir/display" 2>/dev/null)
if [ -z "$n" ]; then
  echo "own_display: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=:$n "$@" &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=
exit "$rc"
