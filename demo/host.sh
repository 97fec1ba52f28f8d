#!/usr/bin/env bash
# The demo update host: a generated sample client, published in two parts (manifest-sd.json
# and manifest-hd.json, the "full" edition) and signed with the demo key, served by nginx on
# 127.0.0.1 at two free ports: plain HTTP, and HTTPS offering HTTP/2 with a certificate for
# 127.0.0.1 from a certificate authority of the demo's own (DIR/tls/ca.pem; pass it to
# `ashfen sync --ca-file`).
#
#   demo/host.sh start [DIR]   generate, publish, start nginx in the background; prints the
#                              plain address (the only line on standard output) and keeps
#                              both in DIR/url and DIR/https-url
#   demo/host.sh stop  [DIR]   stop that nginx, by its process id
#   demo/host.sh serve [DIR]   generate, publish and serve in the foreground until Ctrl-C
#
# DIR (default build/demo-host) holds everything: client/ (the sample client), www/ (what
# nginx serves), nginx/ (its configuration, logs and pid), tls/ (the certificates), the copy
# of the demo key the publication is signed with (mode 0600). Nothing outside it is touched.
# The tool is build/default/src/tools/ashfen, or $ASHFEN. The client's Ashfen-Rook.exe is the
# demo's game from the Windows build (build/windows/demo/game/ashfen-demo-game.exe, or
# $ASHFEN_DEMO_GAME) when there is one, so Play starts a window; else random bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-}
dir=${2:-$root/build/demo-host}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
ashfen=${ASHFEN:-$root/build/default/src/tools/ashfen}
# A private copy of the demo key: git keeps no file modes, and ashfen warns about a key that
# others can read.
key=$dir/demo-signing-key.pem
ngx=$dir/nginx
tls=$dir/tls

log() { printf 'demo host: %s\n' "$*" >&2; }

find_nginx() {
  for p in /usr/sbin/nginx /usr/bin/nginx /usr/local/sbin/nginx; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  command -v nginx || { log "nginx is not installed (scripts/setup.sh installs it)"; exit 1; }
}

publish() {
  [ -x "$ashfen" ] || { log "$ashfen not found: build first (cmake --build --preset default)"; exit 1; }
  (umask 077 && cp "$root/demo/demo-signing-key.pem" "$key")
  chmod 600 "$key"
  ASHFEN_DEMO_GAME=${ASHFEN_DEMO_GAME:-$root/build/windows/demo/game/ashfen-demo-game.exe} \
    python3 "$root/demo/make_client.py" "$dir/client"
  mkdir -p "$dir/www"
  # The realm list is the player's to edit, so it is installed once and then left alone.
  "$ashfen" publish --client "$dir/client/sd" --host "$dir/www" --name manifest-sd.json \
    --key "$key" --build demo --once Data/ruRU/realmlist.wtf --link >&2
  "$ashfen" publish --client "$dir/client/hd" --host "$dir/www" --name manifest-hd.json \
    --key "$key" --build demo --link >&2
  # Each start publishes anew; the releases of earlier starts serve no one here.
  "$ashfen" clean --host "$dir/www" --grace 0 >&2
  # The list the launcher shows when the project site can't be reached.
  cp "$root/demo/news.json" "$dir/www/news.json"
}

# A certificate authority and a certificate for 127.0.0.1 signed by it, made once and kept
# for ten years, so a launcher configured with the CA keeps trusting the host.
make_certificates() {
  [ -s "$tls/host.pem" ] && [ -s "$tls/ca.pem" ] && return
  command -v openssl >/dev/null || { log "openssl is not installed (scripts/setup.sh installs it)"; exit 1; }
  mkdir -p "$tls"
  (
    cd "$tls"
    umask 077
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -days 3650 \
      -subj "/CN=Ashfen-Rook demo CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign
    openssl req "${key[@]}" -keyout host.key -out host.csr -subj /CN=127.0.0.1
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >host.ext
    openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile host.ext -out host.pem
    chmod 644 ca.pem host.pem
  ) 2>>"$dir/openssl.log" || { log "openssl could not make the certificates; see $dir/openssl.log"; exit 1; }
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

write_conf() {
  local port=$1 tport=$2
  mkdir -p "$ngx/logs" "$ngx/tmp"
  cat >"$ngx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 256; }
http {
  types { application/json json; text/plain sig; }
  default_type application/octet-stream;
  access_log $ngx/logs/access.log;
  client_body_temp_path $ngx/tmp;
  proxy_temp_path $ngx/tmp;
  fastcgi_temp_path $ngx/tmp;
  uwsgi_temp_path $ngx/tmp;
  scgi_temp_path $ngx/tmp;
  sendfile on;
  keepalive_timeout 65;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    location / { try_files \$uri =404; }
  }
  server {
    listen 127.0.0.1:$tport ssl http2;
    ssl_certificate $tls/host.pem;
    ssl_certificate_key $tls/host.key;
    ssl_protocols TLSv1.2 TLSv1.3;  # this nginx offers only 1.2 unless told
    root $dir/www;
    location / { try_files \$uri =404; }
  }
}
CONF
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The pid of our nginx when it still runs: the recorded process must be nginx with our
# configuration, so a recycled pid is never signalled.
running_pid() {
  local pid
  pid=$(cat "$ngx/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$ngx/nginx.conf" || return 1
  echo "$pid"
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    log "stopped nginx ($pid)"
  fi
  rm -f "$ngx/pid" "$dir/url" "$dir/https-url"
}

start() {
  stop
  publish
  make_certificates
  local nginx port tport pid
  nginx=$(find_nginx)
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    tport=$(free_port)
    [ "$tport" != "$port" ] || continue
    write_conf "$port" "$tport"
    "$nginx" -p "$ngx/" -c "$ngx/nginx.conf" </dev/null >>"$ngx/logs/stderr.log" 2>&1 &
    pid=$!
    echo "$pid" >"$ngx/pid"
    for _ in $(seq 100); do
      accepts "$port" && accepts "$tport" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if accepts "$port" && accepts "$tport"; then
      echo "https://127.0.0.1:$tport/" >"$dir/https-url"
      echo "http://127.0.0.1:$port/" | tee "$dir/url"
      log "nginx ($pid) serves $dir/www at http://127.0.0.1:$port/ and" \
        "https://127.0.0.1:$tport/ (HTTP/2; trust $tls/ca.pem)"
      return
    fi
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  log "nginx did not start; see $ngx/logs/error.log"
  exit 1
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  serve)
    start >/dev/null
    trap stop EXIT
    trap 'exit 130' INT TERM
    log "serving $(cat "$dir/url") and $(cat "$dir/https-url"); Ctrl-C stops"
    # nginx is this shell's child; the wait ends early on Ctrl-C so the trap can stop it.
    wait "$(running_pid)" || true
    ;;
  *)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
