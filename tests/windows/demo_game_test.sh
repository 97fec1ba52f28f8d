#!/usr/bin/env bash
# The demo's game under Wine with a display: started in a game folder, it shows the realm
# list of the folder's locale and closes by itself. Needs WINEPREFIX and DISPLAY (it runs
# through with_display.sh).
#   demo_game_test.sh GAME_EXE
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Data/ruRU"
printf 'set realmlist logon.example\r\n' >"$work/Data/ruRU/realmlist.wtf"
cp "$exe" "$work/Ashfen-Rook.exe"
status=0
out=$(cd "$work" && ASHFEN_DEMO_GAME_SECONDS=1 timeout 60 wine ./Ashfen-Rook.exe 2>/dev/null </dev/null) ||
  status=$?
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; echo "$out"; exit 1; }
grep -q 'set realmlist logon.example' <<<"$out" || { echo "FAIL: no realm list shown"; echo "$out"; exit 1; }
echo ok
