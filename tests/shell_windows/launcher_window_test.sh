#!/usr/bin/env bash
# The Windows launcher's window under Wine and Xvfb, with the stand-in WebView2 loader
# beside it driving the shell as the page would (see webview2_standin.cpp): the page loads,
# the bound methods answer, an update run against a local nginx reaches "ready", a second
# start hands over to the first, and closing the window ends the process. A screenshot of
# the window, the stand-in's report and the launcher's log go to ARTIFACTS.
# Needs WINEPREFIX (the test preset sets it). Wine sets %APPDATA% from the prefix, so the
# configuration folder is the prefix's own: the test empties it before and after.
#   launcher_window_test.sh LAUNCHER_EXE STANDIN_DLL TOOL_EXE SOURCE_DIR ARTIFACTS
set -euo pipefail
launcher_exe=$1 standin=$2 tool=$3 src=$4 artifacts=$5
fail() {
  echo "FAIL: $*" >&2
  [ -f "${report:-}" ] && sed 's/^/  report: /' "$report" >&2
  [ -n "$config" ] && [ -f "$config/launcher.log" ] && sed 's/^/  log: /' "$config/launcher.log" >&2
  [ -f "${work:-}/first.out" ] && sed 's/^/  first start: /' "$work/first.out" >&2
  exit 1
}

work=$(mktemp -d)
xvfb_pid="" nginx_pid="" launcher_pid="" hang_pid="" third_pid=""
pv_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
config=""
cleanup() {
  # Everything this test started, by its process id.
  for pid in $launcher_pid $third_pid $hang_pid $nginx_pid $xvfb_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wine reg delete "$pv_key" /f >/dev/null 2>&1 </dev/null || true
  [ -n "$config" ] && rm -rf "$config"
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=window_test_lib.sh
source "$(dirname "$0")/window_test_lib.sh"

start_display

# --- an update host: a small client in the edition's two manifests, signed with the demo key
mkdir -p "$work/client/sd/Data/ruRU" "$work/client/hd/Data" "$work/www"
head -c 200000 /dev/urandom >"$work/client/sd/Ashfen-Rook.exe"
printf 'set realmlist logon.example\r\n' >"$work/client/sd/Data/ruRU/realmlist.wtf"
# Large enough to be fetched in ranges with progress along the way.
head -c 6000000 /dev/urandom >"$work/client/hd/Data/Текстуры большие.bin"
(cd "$work" && for part in sd hd; do
  wine "$tool" publish --client "client/$part" --host www --name "manifest-$part.json" \
    --key "$(winpath "$src/demo/demo-signing-key.pem")" --build e2e >/dev/null 2>&1 </dev/null ||
    exit 1
done) || fail "publishing the test client"
[ -f "$work/www/manifest-hd.json.sig" ] || fail "no signed manifest"
cp "$src/demo/news.json" "$work/www/news.json"

start_nginx "$work/www"

# --- the release folder, its settings and the runtime's registration
app="$work/Лаунчер"
game="$work/Папка игры"
launcher_config_dir
mkdir -p "$app"
cp "$launcher_exe" "$app/ashfen-rook-launcher.exe"
cp "$standin" "$app/WebView2Loader.dll"
printf '{"mirrors": ["http://127.0.0.1:%s/"]}\n' "$port" >"$app/launcher.config.json"
game_win=$(winpath "$game")
# A speed limit makes the download outlast a few progress ticks (250 ms each), so that the
# run shows its "download" state however fast loopback is.
python3 - "$config/settings.json" "$game_win" <<'PY'
import json, sys
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump({"gameDir": sys.argv[2], "edition": "full", "autoUpdate": False,
               "speedLimitMB": 4}, f, ensure_ascii=False)
PY
# The shell installs the runtime when Windows lacks it; the stand-in plays an installed one.
wine reg add "$pv_key" /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1 </dev/null

report="$work/report.txt"
command="$work/command.txt"
export ASHFEN_STANDIN_REPORT ASHFEN_STANDIN_COMMAND ASHFEN_STANDIN_PAGE ASHFEN_STANDIN_GAME_DIR
ASHFEN_STANDIN_REPORT=$(winpath "$report")
ASHFEN_STANDIN_COMMAND=$(winpath "$command")
ASHFEN_STANDIN_PAGE=$(winpath "$src/frontend/dist")
ASHFEN_STANDIN_GAME_DIR=$game_win
# Only loopback is reached; the hanging-call step below listens at the news site's proxy
# port and never answers.
isolate_news_site
: >"$report"

milestone() { grep -qx "milestone $1" "$report"; }
failed() { grep -q '^FAIL\|^milestone failed' "$report"; }
reached() { milestone "$1" || failed; }
running() { kill -0 "$launcher_pid" 2>/dev/null; }

(cd "$app" && exec wine ./ashfen-rook-launcher.exe </dev/null >"$work/first.out" 2>&1) &
launcher_pid=$!
ready_or_gone() { reached ready || ! running; }
wait_for 180 ready_or_gone && milestone ready || fail "the update run did not reach ready"
failed && fail "the stand-in saw faults"

mkdir -p "$artifacts"
geometry=$(sed -n 's/^window \([0-9x+]*\) .*/\1/p' "$report")
[ -n "$geometry" ] || fail "the stand-in did not report the window's place"
import -window root -crop "$geometry" +repage "$artifacts/launcher-window.png" 2>/dev/null ||
  fail "no screenshot"

# A second start hands over to the first: minimised by the page's own button, the window
# comes back, and the second process ends without a window of its own.
echo minimise >"$command"
wait_for 30 reached minimised || fail "the window was not minimised"
status=0
(cd "$app" && timeout 60 wine ./ashfen-rook-launcher.exe </dev/null >"$work/second.out" 2>&1) ||
  status=$?
[ "$status" -eq 0 ] || fail "second start: exit status $status"
wait_for 30 reached restored || fail "the second start did not restore the window"
running || fail "the first launcher ended at the second start"

# Closing the window with a page call hanging (news from a site that takes the connection
# and never answers, 20 s before the launcher would give up on it) cancels the call at once
# and lets go of the lock with the window: a start right after opens its own window rather
# than being handed to the closing process.
python3 - "$hang_port" "$work/hang.log" "$work/hang.ready" <<'PY' >/dev/null 2>&1 &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
open(sys.argv[3], "w").write("listening\n")
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    with open(sys.argv[2], "a") as log:
        log.write("accepted\n")
PY
hang_pid=$!
wait_for 10 test -s "$work/hang.ready" || fail "the hanging site did not start"
echo news >"$command"
wait_for 30 test -s "$work/hang.log" || fail "the news request did not reach the hanging site"
echo "news close" >"$command"
echo "[$SECONDS s] closing with a call hanging" >&2
wait_for 30 reached hidden || fail "the window did not go"
report2="$work/report2.txt" command2="$work/command2.txt"
: >"$report2"
(cd "$app" && ASHFEN_STANDIN_REPORT=$(winpath "$report2") ASHFEN_STANDIN_COMMAND=$(winpath "$command2") \
  exec wine ./ashfen-rook-launcher.exe </dev/null >"$work/third.out" 2>&1) &
third_pid=$!
echo "[$SECONDS s] next start" >&2
page_or_gone() { grep -qx 'milestone page' "$report2" || ! kill -0 "$third_pid" 2>/dev/null; }
# Well within the 15 s or more that waiting for the hanging call would take.
wait_for 10 page_or_gone && grep -qx 'milestone page' "$report2" ||
  fail "a start right after closing did not open its own window at once"
echo "[$SECONDS s] its window is open" >&2
wait_for 30 reached closed || fail "the view was not closed"
kill "$hang_pid" 2>/dev/null || true
wait "$hang_pid" 2>/dev/null || true
hang_pid=""
wait_for 10 eval '! running' || fail "the first launcher still runs after its window closed"
grep -q 'новости с сайта: context canceled' "$config/launcher.log" ||
  fail "the hanging call was not cancelled"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
[ "$status" -eq 0 ] || fail "first launcher: exit status $status"
failed && fail "the stand-in saw faults"
echo close >"$command2"
wait_for 60 eval '! kill -0 "$third_pid" 2>/dev/null' || fail "the next launcher did not close"
wait "$third_pid" || fail "next launcher: exit status $?"
third_pid=""
# (Its own run finds the game up to date, so its stand-in's checks of a download don't apply.)

log="$config/launcher.log"
cp "$report" "$artifacts/standin-report.txt"
cp "$log" "$artifacts/launcher.log" 2>/dev/null || true
[ "$(grep -c ' Ashfen-Rook Launcher 1\.0\.0$' "$log")" -eq 3 ] || fail "three banners expected in the log"
grep -q 'ошибка:' "$log" && fail "the shell reported an error: $(grep 'ошибка:' "$log")"
[ "$(grep -c '^milestone page$' "$report")" -eq 1 ] || fail "the page loaded more than once"

# The game folder holds exactly what was published.
for f in "Ashfen-Rook.exe" "Data/ruRU/realmlist.wtf"; do
  cmp -s "$work/client/sd/$f" "$game/$f" || fail "game file $f differs"
done
cmp -s "$work/client/hd/Data/Текстуры большие.bin" "$game/Data/Текстуры большие.bin" ||
  fail "the large game file differs"
cat "$report"
echo ok
