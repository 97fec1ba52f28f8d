#!/usr/bin/env bash
# The Windows launcher's start-up under Wine, as far as it goes without WebView2: it parses
# its options, writes its log in the roaming application-data folder, loads the settings,
# and, with no WebView2Loader.dll beside it, ends with the shell's error in the log and exit
# status 0. Needs WINEPREFIX (the test preset sets it).
#   launcher_start_test.sh EXE
set -euo pipefail
exe=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

appdata=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null </dev/null | tr -d '\r')
config=$(winepath -u "$appdata" 2>/dev/null)/AshfenRookLauncher
rm -f "$config/launcher.log"

# No display: the error box that a player would see returns at once instead of waiting.
status=0
env -u DISPLAY timeout 60 wine "$exe" --updated --wait-pid 999999 >/dev/null 2>&1 </dev/null ||
  status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
log=$(cat "$config/launcher.log") || fail "no log in $config"
echo "$log"
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Ashfen-Rook Launcher 1\.0\.0$' <<<"$log" ||
  fail "no banner"
grep -qE ' ошибка: не найден компонент WebView2Loader\.dll рядом с программой$' <<<"$log" ||
  fail "no shell error"
echo "ok"
