#!/usr/bin/env bash
# Runs the page's browser tests against frontend/dist with the demo back end.
# Needs: `npm ci` at the repo root and Debian's chromium.
set -euo pipefail
cd "$(dirname "$0")/../.."

mkdir -p artifacts/page
portfile=$(mktemp)
node tests/page/server.mjs frontend/dist >"$portfile" &
server_pid=$!
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -f "$portfile"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  [ -s "$portfile" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "page server failed to start" >&2; exit 1; }
  sleep 0.05
done
port=$(head -n 1 "$portfile")
[ -n "$port" ] || { echo "page server printed no port" >&2; exit 1; }

# One Chromium at a time: the files run one after another.
PAGE_URL="http://127.0.0.1:$port/" node --test --test-concurrency=1 --test-timeout=60000 tests/page/*.test.mjs
