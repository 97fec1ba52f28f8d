#!/usr/bin/env bash
# The setup program under Wine, run silently as a deployment would:
# - into the user's programs folder: the release's files, the shortcuts, the entry in the
#   list of installed programs; the installed launcher starts from there;
# - with the tool running from the install folder, setup and uninstaller refuse (status 2)
#   and leave the install as it was;
# - the uninstaller removes its files, shortcuts and entry and keeps the game's files in the
#   same folder and the settings;
# - into a folder of the player's choice with a Cyrillic name: a second setup without a folder
#   updates it there, and uninstalling removes the folder, then empty.
# Needs WINEPREFIX and a running wineserver (scripts/windows-test.sh provides both).
#   setup_test.sh SETUP_EXE RELEASE_DIR
set -euo pipefail
setup=$1 release=$2
unset DISPLAY  # no window: the launcher's start ends at its window, and nothing waits on one
# Shortcuts would otherwise also become menu entries in the home folder.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\AshfenRookLauncher'
pv_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
work=$(mktemp -d)
tool_pid="" listener_pid="" config="" chosen=""
fail() {
  echo "FAIL: $*" >&2
  [ -n "$config" ] && [ -f "$config/launcher.log" ] && sed 's/^/  log: /' "$config/launcher.log" >&2
  exit 1
}
cleanup() {
  for pid in $tool_pid $listener_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wine reg delete "$pv_key" /f >/dev/null 2>&1 </dev/null || true
  wine reg delete "$key" /f >/dev/null 2>&1 </dev/null || true
  [ -n "$config" ] && rm -rf "$config"
  [ -n "${inst:-}" ] && rm -rf "$inst"
  [ -n "$chosen" ] && rm -rf "$chosen"
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # seconds, command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
winvar() { wine cmd /c "echo %$1%" 2>/dev/null </dev/null | tr -d '\r'; }
unixpath() { winepath -u "$1" 2>/dev/null </dev/null; }
run() { wine "$@" >/dev/null 2>&1 </dev/null; }
registered() { wine reg query "$key" >/dev/null 2>&1 </dev/null; }
# The entry's values, one "name|value" a line (a DWORD in decimal). Exported as a .reg file,
# which is UTF-16, since reg's printed text loses what the console's code page lacks.
entry() {
  wine reg export "$key" "$(winepath -w "$work/entry.reg" 2>/dev/null </dev/null)" /y \
    >/dev/null 2>&1 </dev/null || return 1
  python3 - "$work/entry.reg" <<'PY'
import re, sys
for line in open(sys.argv[1], encoding="utf-16").read().splitlines():
    m = re.fullmatch(r'"([^"]+)"=(?:"(.*)"|dword:([0-9a-f]{8}))', line)
    if m:
        name, text, dword = m.groups()
        value = int(dword, 16) if dword else re.sub(r"[\\](.)", r"\1", text)
        print(f"{name}|{value}")
PY
}
value() { entry | sed -n "s/^$1|//p"; }
# The files of a folder, relative, sorted.
listing() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

profile=$(unixpath "$(winvar USERPROFILE)")
local_appdata=$(winvar LOCALAPPDATA)
config=$(unixpath "$(winvar APPDATA)")/AshfenRookLauncher
start_menu=$(unixpath "$(winvar APPDATA)")/Microsoft/Windows/Start\ Menu/Programs
desktop=$profile/Desktop
# Wine links the desktop to the home folder; the test's shortcut stays in the prefix.
if [ -L "$desktop" ]; then rm "$desktop" && mkdir "$desktop"; fi
inst_win="$local_appdata\\Programs\\Ashfen-Rook Launcher"
inst=$(unixpath "$inst_win")
links=("$start_menu/Ashfen-Rook Launcher.lnk" "$desktop/Ashfen-Rook Launcher.lnk")
version=$(basename "$setup" | sed -n 's/^ashfen-rook-launcher-\(.*\)-windows-x64-setup\.exe$/\1/p')
[ -n "$version" ] || fail "no version in the name $setup"
[ ! -e "$inst" ] && ! registered || fail "an install is already there: $inst"

# --- install into the user's programs folder
run "$setup" /S || fail "setup exit status $?"
[ "$(listing "$inst")" = "$(printf '%s\nuninstall.exe\n' "$(listing "$release")" | LC_ALL=C sort)" ] ||
  fail "installed files:"$'\n'"$(diff <(listing "$release") <(listing "$inst"))"
while read -r f; do
  cmp -s "$release/$f" "$inst/$f" || fail "$f differs from the release's"
done < <(listing "$release")
for l in "${links[@]}"; do
  [ -f "$l" ] || fail "no shortcut $l"
  # The target's path is stored in the link (as UTF-16 or in the code page).
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); n = "ashfen-rook-launcher.exe"
sys.exit(0 if n.encode() in d or n.encode("utf-16-le") in d else 1)' "$l" ||
    fail "$l does not point at the launcher"
done
exe_win="$inst_win\\ashfen-rook-launcher.exe" uninst_win="$inst_win\\uninstall.exe"
values=$(entry) || fail "no entry in the list of installed programs"
while IFS='|' read -r name want; do
  got=$(sed -n "s/^$name|//p" <<<"$values")
  [ "$got" = "$want" ] || fail "$name: \"$got\", expected \"$want\""
done <<EOF
DisplayName|Ashfen-Rook Launcher
DisplayVersion|$version
Publisher|Ashfen-Rook
DisplayIcon|$exe_win
InstallLocation|$inst_win
UninstallString|"$uninst_win"
QuietUninstallString|"$uninst_win" /S
NoModify|1
NoRepair|1
EOF
size_kb=$(sed -n 's/^EstimatedSize|//p' <<<"$values")
release_kb=$(du -s --apparent-size --block-size=1024 "$release" | cut -f1)
[ -n "$size_kb" ] && [ "$size_kb" -ge "$release_kb" ] && [ "$size_kb" -lt $((release_kb + 256)) ] ||
  fail "EstimatedSize $size_kb KB for a release of $release_kb KB"

# --- the installed launcher starts: with the runtime's version key in place it goes past the
# runtime and loader checks and ends at its window, which has no display here.
rm -rf "$config"
wine reg add "$pv_key" /v pv /t REG_SZ /d 120.0.0.0 /f >/dev/null 2>&1 </dev/null
timeout 60 wine "$inst/ashfen-rook-launcher.exe" >/dev/null 2>&1 </dev/null ||
  fail "the installed launcher: exit status $?"
wine reg delete "$pv_key" /f >/dev/null 2>&1 </dev/null
log=$(cat "$config/launcher.log") || fail "no log in $config"
grep -qF " Ashfen-Rook Launcher $version" <<<"$log" || fail "no banner"
grep -qF 'ошибка: окно: не удалось создать окно (код 1400)' <<<"$log" ||
  fail "the installed launcher did not get as far as its window"

# --- a running program of the install: both refuse, nothing changes. The tool waits on a
# host that takes the connection and never answers; its connection says it runs.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True)
c, _ = s.accept(); print("connected", flush=True); time.sleep(120)' >"$work/listener" &
listener_pid=$!
wait_for 10 test -s "$work/listener" || fail "the listener did not start"
port=$(head -n1 "$work/listener")
wine "$inst/ashfen.exe" news --url "http://127.0.0.1:$port/" >/dev/null 2>&1 </dev/null &
tool_pid=$!
wait_for 30 grep -q connected "$work/listener" || fail "the tool did not connect"
status=0
run "$setup" /S || status=$?
[ "$status" -eq 2 ] || fail "setup over a running tool: exit status $status, expected 2"
# _?= keeps the uninstaller in place, so that its exit status is its own. It must reach the
# uninstaller unquoted, as cmd passes it on, from the install folder as the current one.
status=0
(cd "$inst" && run cmd /c "uninstall.exe /S _?=$inst_win") || status=$?
[ "$status" -eq 2 ] || fail "uninstall with a running tool: exit status $status, expected 2"
[ "$(listing "$inst")" = "$(printf '%s\nuninstall.exe\n' "$(listing "$release")" | LC_ALL=C sort)" ] ||
  fail "a refused run changed the install"
registered || fail "a refused uninstall removed the entry"
kill -KILL "$tool_pid" "$listener_pid"
wait "$tool_pid" "$listener_pid" 2>/dev/null || true
tool_pid="" listener_pid=""

# --- uninstall: the game's files in the install folder (the default game folder) and the
# settings stay; what a self-update leaves beside the launcher goes.
mkdir -p "$inst/Data" "$inst/.launcher" "$inst/.launcher-update" "$config"
echo game >"$inst/Data/common.pak"
echo game >"$inst/Ashfen-Rook.exe"
echo state >"$inst/.launcher/hashes"
echo old >"$inst/ashfen-rook-launcher.exe.old"
echo part >"$inst/.launcher-update/ashfen-rook-launcher.exe"
echo '{"gameDir": "D:\\Игры"}' >"$config/settings.json"
# Silently the uninstaller continues from a copy of itself and returns at once: the entry,
# removed last, says when it is done.
run "$inst/uninstall.exe" /S || fail "uninstall exit status $?"
wait_for 30 eval '! registered' || fail "the entry is still there"
wait_for 10 test ! -e "$inst/uninstall.exe" || fail "the uninstaller is still there"
want=$(printf '%s\n' .launcher/hashes Ashfen-Rook.exe Data/common.pak)
[ "$(listing "$inst")" = "$want" ] ||
  fail "after uninstalling:"$'\n'"$(diff <(echo "$want") <(listing "$inst"))"
for l in "${links[@]}"; do [ ! -e "$l" ] || fail "$l is still there"; done
[ "$(cat "$config/settings.json")" = '{"gameDir": "D:\\Игры"}' ] || fail "the settings changed"
[ -f "$config/launcher.log" ] || fail "the log was removed"
rm -rf "$inst"

# --- a folder of the player's choice; a later setup goes where the last one went
chosen_win="$local_appdata\\Игры\\Ashfen Rook"
chosen=$(unixpath "$local_appdata")/Игры
# /D= too must come unquoted.
(cd "$(dirname "$setup")" && run cmd /c "$(basename "$setup") /S /D=$chosen_win") ||
  fail "setup /D exit status $?"
[ -f "$chosen/Ashfen Rook/ashfen-rook-launcher.exe" ] || fail "nothing in the chosen folder"
run "$setup" /S || fail "the second setup: exit status $?"
[ ! -e "$inst" ] || fail "the second setup went to the default folder"
[ "$(value InstallLocation)" = "$chosen_win" ] || fail "InstallLocation $(value InstallLocation)"
run "$chosen/Ashfen Rook/uninstall.exe" /S || fail "uninstall exit status $?"
wait_for 30 eval '! registered' || fail "the entry is still there"
wait_for 10 test ! -e "$chosen/Ashfen Rook" || fail "the emptied folder is still there"
echo ok
