# Shared steps of the launcher's window tests under Wine, sourced by them. Each function
# leaves what it starts in a variable of the sourcing test (xvfb_pid, nginx_pid), whose
# clean-up stops it by that id. Needs $work, the test's scratch folder, and fail().

# Waits until cmd succeeds, for at most secs seconds.
wait_for() {
  local secs=$1
  shift
  local end=$((SECONDS + secs))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

winpath() { winepath -w "$1" 2>/dev/null </dev/null; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A display, before any Wine program: the Wine server and its desktop come up with the
# first program and keep the display they found, so a window made later without one fails
# (error 1400) for as long as that server lives. Sets DISPLAY and xvfb_pid.
start_display() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
  export DISPLAY=":$(tr -d '\n' <"$work/display")"
}

# nginx serving the folder ROOT on a loopback port of its own. Sets port and nginx_pid.
start_nginx() {
  local root=$1
  port=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  types { application/json json; text/plain sig; }
  default_type application/octet-stream;
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$port;
    root $root;
    location / { try_files \$uri =404; }
  }
}
CONF
  nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" </dev/null >/dev/null 2>&1 &
  nginx_pid=$!
  wait_for 10 nginx_accepts || fail "nginx did not start"
}
nginx_accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# The launcher's configuration folder: Wine sets %APPDATA% from the prefix, so it is the
# prefix's own, emptied here and by the test's clean-up. Sets config.
launcher_config_dir() {
  local appdata
  appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null </dev/null | tr -d '\r')
  config=$(winepath -u "$appdata" 2>/dev/null </dev/null)/AshfenRookLauncher
  [ -n "$appdata" ] && [ "$config" != /AshfenRookLauncher ] || fail "no application-data folder"
  rm -rf "$config"
  mkdir -p "$config"
}

# The page's news site is kept off the network: its requests go to a proxy port where
# nothing listens (so they fail at once and the news come from the mirrors), while the
# mirrors on loopback go direct. Sets hang_port, which a test may listen on later.
isolate_news_site() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
  hang_port=$(free_port)
  export HTTPS_PROXY="http://127.0.0.1:$hang_port" HTTP_PROXY="http://127.0.0.1:$hang_port"
  export NO_PROXY=127.0.0.1
}
