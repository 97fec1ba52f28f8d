#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and end-to-end tests in the optimised build,
# the unit tests again under AddressSanitizer+UBSan and under ThreadSanitizer, a short run of
# each parser's fuzz target, the page's browser tests, and the Windows build (cross-compiled,
# its unit tests under Wine).
# Fails when any test fails.
#   scripts/test.sh            everything
#   SKIP_SANITIZERS=1 ...      without the sanitizer builds
#   SKIP_WINDOWS=1 ...         without the Windows build
#   SKIP_FUZZ=1 ...            without the fuzz targets' smoke run
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Each step notes the seconds since the start, so a slow stage shows in CI's log.
step() { printf '\n== %s (at %d s)\n' "$*" "$SECONDS"; }

step "format"
scripts/check-format.sh

step "build (default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
step "tests (default)"
ctest --preset default -j "$jobs"

if [ -z "${SKIP_SANITIZERS:-}" ]; then
  for preset in asan tsan; do
    step "build ($preset)"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    step "tests ($preset, unit tests)"
    ctest --preset "$preset" -j "$jobs" -LE e2e
  done
fi

if [ -z "${SKIP_FUZZ:-}" ]; then
  # A short run of every parser's fuzz target, so that they keep building and the seeds pass.
  step "fuzz targets (smoke)"
  scripts/fuzz.sh 10
fi

if [ -x tests/page/run.sh ]; then
  step "page tests"
  tests/page/run.sh
fi

if [ -z "${SKIP_WINDOWS:-}" ]; then
  step "windows"
  scripts/windows-test.sh
fi
step "all tests passed"
