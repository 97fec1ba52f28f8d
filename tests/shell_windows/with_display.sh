#!/usr/bin/env bash
# Runs a command with a display of its own: an Xvfb started here and stopped by its process
# id when the command ends. For Windows programs under Wine that open windows.
#   with_display.sh COMMAND [ARGS...]
set -euo pipefail
work=$(mktemp -d)
xvfb_pid=""
stop() {
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
end=$((SECONDS + 20))
until [ -s "$work/display" ]; do
  [ "$SECONDS" -lt "$end" ] || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
DISPLAY=":$(tr -d '\n' <"$work/display")" "$@"
