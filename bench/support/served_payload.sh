# Sourced (after `set -eu`) by the benchmarks that serve one large file
# beside nginx: a work folder, removed at the end with our server
# ($ours_pid) and nginx ($nginx_pid) stopped, holding www/payload.bin, $size
# bytes that do not compress.
work=$(mktemp -d)
ours_pid=
nginx_pid=
nginx_all=
cleanup() {
  if [ -n "$ours_pid" ]; then kill "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; fi
  for p in $nginx_all; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/www" "$work/tmp"
size=$((1024 * 1024 * 1024))
# AES-CTR over zeros: incompressible and far quicker than /dev/urandom.
key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null |
  head -c "$size" > "$work/www/payload.bin"
[ "$(stat -c %s "$work/www/payload.bin")" = "$size" ] || { echo "could not make the data" >&2; exit 1; }

# start_nginx ADDRESS:PORT [DIRECTIVES [NAME]]: nginx serving $work/www
# there, with further http directives; sets $nginx_pid, and $nginx (the
# payload's URL) once it answers. NAME (default nginx) names its files, so
# that several can run side by side.
start_nginx() {
  name=${3:-nginx}
  cat > "$work/$name.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/$name.pid;
error_log $work/$name.err;
events {}
http {
  access_log off;
  client_body_temp_path $work/tmp;
  ${2:-}
  server {
    listen $1;
    root $work/www;
  }
}
CONF
  /usr/sbin/nginx -c "$work/$name.conf" -p "$work" &
  nginx_pid=$!
  nginx_all="$nginx_all $nginx_pid"
  nginx="http://$1/payload.bin"
  for i in $(seq 50); do curl -s -o /dev/null -r 0-0 "$nginx" && break; sleep 0.1; done
}
