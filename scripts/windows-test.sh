#!/usr/bin/env bash
# The Windows build: cross-compiles the launcher, the tool and the tests with MinGW-w64,
# checks the launcher executable's resources, and runs the unit tests under Wine and the
# end-to-end tests against real nginx hosts on this machine (started by nginx_broker).
# The static libraries are built once per machine (scripts/windows-deps.sh) and cached.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --windows  # also builds the libraries on a machine's first run
ASHFEN_WINDEPS=$(scripts/windows-deps.sh | tail -n1)
export ASHFEN_WINDEPS

jobs=$(nproc)
step() { printf '\n== %s\n' "$*"; }

step "build (windows)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# The Linux program that starts nginx hosts for the tests under Wine.
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target nginx_broker

# A private Wine prefix in the build folder. wineserver is started first, on its own, with
# its output going nowhere: otherwise the first Wine program starts it, it inherits that
# program's output pipes, and ctest waits on them until the server exits.
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"  # wineserver refuses a prefix folder that doesn't exist yet
wineserver -p >/dev/null 2>&1 </dev/null
broker_pid=
stop_all() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; fi
}
trap stop_all EXIT
wine cmd /c exit >/dev/null 2>&1 </dev/null

# The broker prints its port first; every host it starts ends with the test's connection.
broker_out="$PWD/build/windows/nginx_broker.port"
rm -f "$broker_out"
build/default/tests/nginx_broker >"$broker_out" </dev/null &
broker_pid=$!
for _ in $(seq 100); do [ -s "$broker_out" ] && break; sleep 0.05; done
ASHFEN_TEST_NGINX_BROKER=$(head -n1 "$broker_out")
export ASHFEN_TEST_NGINX_BROKER

step "tests (windows, under Wine)"
# Wine itself now and then fails to start a program (an exit within milliseconds and not a
# line of output, seen about once in a few thousand starts); such a test gets one more run.
# A test of ours that fails twice still fails the stage.
display_tests='^windows_((installer|launcher)_window|launcher_self_update|demo_game)$'
ctest --preset windows -j "$jobs" --repeat until-pass:2 -E "$display_tests"
# The window tests each bring an X display of their own. A Wine server that already runs
# (started above, without a display) would make their windows fail with error 1400, so
# each starts on a fresh server, which then ends a few seconds after its last program.
fresh_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
for window_test in windows_installer_window windows_launcher_window windows_launcher_self_update \
  windows_demo_game; do
  fresh_server
  ctest --preset windows --repeat until-pass:2 -R "^${window_test}\$"
done

step "release package and setup program (windows, stand-in loader)"
# The setup test runs Wine programs without a display, on a server started for them alone.
fresh_server
wineserver -p >/dev/null 2>&1 </dev/null
bash tests/windows/package_test.sh "$PWD/build/windows"
