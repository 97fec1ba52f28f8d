#!/usr/bin/env bash
# The Windows launcher replaces itself under Wine, end to end: a manifest on a local nginx
# names a newer launcher build (this very executable with a higher version in its version
# record, so a real program that runs), the launcher in a folder with a Cyrillic name
# downloads and verifies it, moves its own running file aside, puts the new one in its
# place, starts it with "--updated --wait-pid PID" and quits. The new process waits for the
# old one, removes the ".old" file and brings the game up to date to "ready". Both launchers
# run with the stand-in WebView2 loader beside them (see webview2_standin.cpp), each
# reporting to a file of its own. The launcher's log goes to ARTIFACTS.
# Needs WINEPREFIX (the test preset sets it), and the prefix's configuration folder alone.
#   launcher_self_update_test.sh LAUNCHER_EXE STANDIN_DLL TOOL_EXE SOURCE_DIR ARTIFACTS
set -euo pipefail
launcher_exe=$1 standin=$2 tool=$3 src=$4 artifacts=$5
fail() {
  echo "FAIL: $*" >&2
  for f in "${report:-}" "${report_new:-}"; do
    [ -f "$f" ] && sed "s/^/  $(basename "$f"): /" "$f" >&2
  done
  [ -n "$config" ] && [ -f "$config/launcher.log" ] && sed 's/^/  log: /' "$config/launcher.log" >&2
  [ -n "${app:-}" ] && ls -la "$app" | sed 's/^/  folder: /' >&2
  exit 1
}

work=$(mktemp -d)
xvfb_pid="" nginx_pid="" launcher_pid="" new_pid=""
pv_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
config=""
cleanup() {
  # Everything this test started, by its process id; the new launcher was started by the
  # old one and is found by its command line in this Wine prefix.
  [ -z "$new_pid" ] && new_pid=$(new_launcher_pid)
  for pid in $new_pid $launcher_pid $nginx_pid $xvfb_pid; do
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

# The Unix process of the launcher that a self-update started: Wine shows a program's
# Windows command line as the process's own.
new_launcher_pid() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q 'ashfen-rook-launcher\.exe"\? --updated --wait-pid ' ||
      continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "${p#/proc/}"
    return 0
  done
  return 0
}

start_display

# --- the newer build: the version record's numbers (FILEVERSION and PRODUCTVERSION) and
# its texts say 1.0.1 where they said 1.0.0. The launcher compares the manifest's version
# with the one compiled in, which stays 1.0.0: the new process then sees a build "published
# under a higher version than its own" and must not update again, which the log shows.
mkdir -p "$work/newer"
newer="$work/newer/ashfen-rook-launcher.exe"
python3 - "$launcher_exe" "$newer" <<'PY' || fail "no version record to raise"
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
fixed = data.find(struct.pack("<I", 0xFEEF04BD))
if fixed < 0 or data.find(struct.pack("<I", 0xFEEF04BD), fixed + 1) >= 0:
    sys.exit("want exactly one VS_FIXEDFILEINFO")
for at in (fixed + 12, fixed + 20):  # dwFileVersionLS, dwProductVersionLS: patch << 16 | 0
    if struct.unpack_from("<I", data, at)[0] != 0:
        sys.exit("version is not 1.0.0.0")
    struct.pack_into("<I", data, at, 1 << 16)
old, new = "1.0.0".encode("utf-16-le"), "1.0.1".encode("utf-16-le")
if data.count(old) != 2:  # "ProductVersion" and the start of "FileVersion"
    sys.exit("want the two version texts")
open(sys.argv[2], "wb").write(data.replace(old, new))
PY

# --- an update host: a small client, and the newer launcher beside the sd manifest
mkdir -p "$work/client/sd/Data/ruRU" "$work/client/hd/Data" "$work/www"
head -c 100000 /dev/urandom >"$work/client/sd/Ashfen-Rook.exe"
printf 'set realmlist logon.example\r\n' >"$work/client/sd/Data/ruRU/realmlist.wtf"
# Outlasts a few progress ticks at the speed limit below, so the new run shows "download".
head -c 6000000 /dev/urandom >"$work/client/hd/Data/Текстуры.bin"
key=$(winpath "$src/demo/demo-signing-key.pem")
(cd "$work" &&
  wine "$tool" publish --client client/sd --host www --name manifest-sd.json --key "$key" \
    --build e2e --launcher newer/ashfen-rook-launcher.exe --launcher-version 1.0.1 \
    --launcher-path bin/ashfen-rook-launcher.exe >publish.out 2>&1 </dev/null &&
  wine "$tool" publish --client client/hd --host www --name manifest-hd.json --key "$key" \
    --build e2e >>publish.out 2>&1 </dev/null) ||
  fail "publishing: $(cat "$work/publish.out")"
# (In the release folder of its publication, where the manifest's path points.)
published=$(find "$work/www" -path '*/bin/ashfen-rook-launcher.exe')
[ -n "$published" ] && cmp -s "$newer" "$published" || fail "the newer build is not published"
grep -q '"version": *"1.0.1"' "$work/www/manifest-sd.json" || fail "no launcher 1.0.1 in the manifest"
cp "$src/demo/news.json" "$work/www/news.json"
start_nginx "$work/www"

# --- the installed launcher, its settings and the runtime's registration
app="$work/Лаунчер Ашфен"
game="$work/Папка игры"
launcher_config_dir
mkdir -p "$app"
cp "$launcher_exe" "$app/ashfen-rook-launcher.exe"
cp "$standin" "$app/WebView2Loader.dll"
printf '{"mirrors": ["http://127.0.0.1:%s/"]}\n' "$port" >"$app/launcher.config.json"
game_win=$(winpath "$game")
python3 - "$config/settings.json" "$game_win" <<'PY'
import json, sys
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump({"gameDir": sys.argv[2], "edition": "full", "autoUpdate": False,
               "speedLimitMB": 4}, f, ensure_ascii=False)
PY
wine reg add "$pv_key" /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1 </dev/null

report="$work/report-old.txt" report_new="$work/report-new.txt" command="$work/command.txt"
export ASHFEN_STANDIN_REPORT ASHFEN_STANDIN_UPDATED_REPORT ASHFEN_STANDIN_COMMAND
export ASHFEN_STANDIN_PAGE ASHFEN_STANDIN_GAME_DIR
ASHFEN_STANDIN_REPORT=$(winpath "$report")
ASHFEN_STANDIN_UPDATED_REPORT=$(winpath "$report_new")
ASHFEN_STANDIN_COMMAND=$(winpath "$command")
ASHFEN_STANDIN_PAGE=$(winpath "$src/frontend/dist")
ASHFEN_STANDIN_GAME_DIR=$game_win
isolate_news_site
: >"$report"
: >"$report_new"

# --- the old launcher updates itself and quits
echo "[$SECONDS s] starting the old launcher" >&2
(cd "$app" && exec wine ./ashfen-rook-launcher.exe </dev/null >"$work/old.out" 2>&1) &
launcher_pid=$!
old_running() { kill -0 "$launcher_pid" 2>/dev/null; }
wait_for 60 eval '! old_running' || fail "the old launcher did not quit"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
echo "[$SECONDS s] the old launcher has quit" >&2
[ "$status" -eq 0 ] || fail "old launcher: exit status $status"
grep -q '^FAIL\|^milestone failed' "$report" && fail "the old launcher's stand-in saw faults"
grep -qx 'updated false' "$report" || fail "the old launcher thinks it was updated"
grep -qx 'milestone closed' "$report" || fail "the old launcher's view was not closed"

# --- the new one, started by the old one, takes over and reaches ready
found_new() { new_pid=$(new_launcher_pid) && [ -n "$new_pid" ] || grep -qx 'milestone ready' "$report_new"; }
wait_for 20 found_new || fail "no launcher started by the self-update is running"
new_running() { [ -n "$new_pid" ] && kill -0 "$new_pid" 2>/dev/null; }
ready_or_gone() { grep -qx 'milestone ready\|milestone failed' "$report_new" || ! new_running; }
wait_for 60 ready_or_gone && grep -qx 'milestone ready' "$report_new" ||
  fail "the new launcher did not reach ready"
echo "[$SECONDS s] the new launcher is ready" >&2
grep -q '^FAIL' "$report_new" && fail "the new launcher's stand-in saw faults"
grep -qx 'updated true' "$report_new" || fail "the new launcher does not know it was updated"
grep -qx 'ok the launcher before this one had ended by the window' "$report_new" ||
  fail "the new launcher did not wait for the old one"

# The folder ends with exactly the new build beside what was there: no ".old" (removed in
# the background, so given its few seconds), no download folder, nothing else.
want=$'WebView2Loader.dll\nashfen-rook-launcher.exe\nlauncher.config.json'
listing() { (cd "$app" && LC_ALL=C ls -A | LC_ALL=C sort); }
wait_for 15 eval '[ "$(listing)" = "$want" ]' || fail "the launcher's folder holds: $(listing)"
cmp -s "$newer" "$app/ashfen-rook-launcher.exe" || fail "the installed launcher is not the new build"
cmp -s "$standin" "$app/WebView2Loader.dll" || fail "the loader beside the launcher changed"

# The log: the old run swaps and restarts, then the new process starts with its banner,
# declines a second update (it reports 1.0.0 against the manifest's 1.0.1) and syncs.
log="$config/launcher.log"
mkdir -p "$artifacts"
cp "$log" "$artifacts/launcher-self-update.log"
expect_in_order() {
  local why
  why=$(python3 - "$log" "$@" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
i = 0
for want in sys.argv[2:]:
    while i < len(lines) and want not in lines[i]:
        i += 1
    if i == len(lines):
        sys.exit("the log lacks, in this order: " + want)
    i += 1
PY
  ) || fail "$why"
}
expect_in_order \
  ' Ashfen-Rook Launcher 1.0.0' \
  '[state] selfupdate: Обновление лаунчера до версии 1.0.1…' \
  '[state] selfupdate: Перезапуск лаунчера…' \
  ' Ashfen-Rook Launcher 1.0.0' \
  'манифест называет версию лаунчера 1.0.1, а только что установленная сборка сообщает о версии 1.0.0' \
  '[state] download: ' \
  '[state] ready: Обновлено файлов: 3. Можно играть!'
[ "$(grep -c ' Ashfen-Rook Launcher 1\.0\.0$' "$log")" -eq 2 ] || fail "two banners expected in the log"
grep -q 'самообновление не удалось\|ошибка:' "$log" && fail "an error in the log"
for f in sd/Ashfen-Rook.exe sd/Data/ruRU/realmlist.wtf hd/Data/Текстуры.bin; do
  cmp -s "$work/client/$f" "$game/${f#*/}" || fail "game file $f differs"
done

# --- the new launcher closes like any other
echo close >"$command"
wait_for 30 eval '! new_running' || fail "the new launcher did not close"
new_pid=""
grep -q '^FAIL' "$report_new" && fail "the new launcher's stand-in saw faults at the close"
echo "[$SECONDS s] done" >&2
echo ok
