#!/usr/bin/env bash
# Sets up, builds, starts the demo update host on loopback (demo/host.sh) and opens the
# launcher against it. Without a display it brings a demo game folder up to date with the
# command-line tool instead. Stopping it (Ctrl-C, or closing the launcher) stops the host.
set -euo pipefail
cd "$(dirname "$0")/.."
display=false
[ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] && display=true
# With a window, Play starts the demo's game through Wine.
if $display; then bash scripts/setup.sh --play; else bash scripts/setup.sh; fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if $display && [ -z "${ASHFEN_DEMO_GAME:-}" ]; then
  # The demo's game, a plain Win32 program: the compiler alone makes it, without the
  # libraries of the Windows build.
  mkdir -p build/demo-game-exe
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -mwindows -static \
    -o build/demo-game-exe/ashfen-demo-game.exe demo/game/demo_game.cpp -luser32 -lgdi32
  export ASHFEN_DEMO_GAME=$PWD/build/demo-game-exe/ashfen-demo-game.exe
  # A Wine prefix of the demo's own, so the player's ~/.wine stays untouched, and no
  # offer to install Wine's .NET and browser parts on its first start.
  export WINEPREFIX=$PWD/build/demo-wine WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
fi

launcher=build/default/src/launcher/ashfen-rook-launcher
tool=build/default/src/tools/ashfen
host_dir=build/demo-host
game_dir=build/demo-game
# The launcher reads its mirror override from beside its executable.
config=$(dirname "$launcher")/launcher.config.json

cleanup() {
  # The override names a host that is about to stop; the next plain start uses the real one.
  rm -f "$config"
  demo/host.sh stop "$host_dir" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

url=$(ASHFEN="$tool" demo/host.sh start "$host_dir")
printf '{"mirrors": ["%s"]}\n' "$url" >"$config"

if ! $display; then
  # The same files over HTTPS with HTTP/2, trusting the demo host's own certificate authority.
  https_url=$(cat "$host_dir/https-url")
  echo "run: no display (\$DISPLAY and \$WAYLAND_DISPLAY are empty), so no launcher window;"
  echo "run: syncing the demo game folder $game_dir from $https_url with '$tool sync' instead."
  "$tool" sync --game-dir "$game_dir" --mirror "$https_url" --ca-file "$host_dir/tls/ca.pem"
else
  # A configuration folder of the demo's own, so a player's real settings stay untouched;
  # the first installation is offered into the demo game folder.
  demo_config=$PWD/build/demo-config
  mkdir -p "$demo_config/AshfenRookLauncher" "$game_dir"
  settings=$demo_config/AshfenRookLauncher/settings.json
  [ -f "$settings" ] || printf '{"gameDir": "%s"}' "$PWD/$game_dir" >"$settings"
  echo "run: launcher against the demo host $url (Ctrl-C or closing the window stops both)"
  XDG_CONFIG_HOME=$demo_config "$launcher" "$@"
fi
