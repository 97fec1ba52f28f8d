#!/usr/bin/env bash
# Builds the benchmarks (preset "bench") and runs them all, printing their tables.
# Not part of the tests: the figures depend on the machine and on what else runs on it.
#
#   bench/run.sh            full sizes (about eight minutes on two cores; transfer_bench
#                           writes about 5 GiB at its default --install-mib=1600), then
#                           mirror_bench (up to half an hour while syncs stall beside a bad
#                           mirror and run to its cap, --cap-s=120)
#   bench/run.sh --quick    small sizes, a few seconds each
#   bench/run.sh --runs=5   other flags go to the programs that take them; each program
#                           lists its flags at the top of its bench/*.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

flags=()
for a in "$@"; do
  if [ "$a" = "--quick" ]; then
    flags+=(--mib=64 --flat-mib=16 --files=500 --entries=10000 --scan-files=3000 --verify-mib=64 --cache-entries=5000 --limited-mib=32 --runs=2
            --small-files=3000 --install-mib=160 --install-files=300 --interrupt-mib=16 --kills=4 --small-count=100
            --good-kib=4096 --trickle-good-kib=4096 --cap-s=15 --h2-limited-s=5)
  else
    flags+=("$a")
  fi
done

for p in curl nginx sha256sum openssl python3 aria2c; do
  command -v "$p" >/dev/null 2>&1 || [ -x "/usr/sbin/$p" ] ||
    echo "bench: $p is missing (scripts/setup.sh installs it); its rows will be skipped or fail" >&2
done

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 >/dev/null

# Generated data and the host's files live in a folder of our own, removed on every way out,
# also when a program is interrupted (it kills its nginx by pid itself).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ashfen-bench-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"

bin=build/bench/bench
echo "Benchmarks on $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'); flags: ${flags[*]:-(defaults)}"
start=$SECONDS
for b in hash_bench download_bench manifest_bench scan_bench rate_limit_bench transfer_bench http2_bench delta_bench mirror_bench; do
  # Each program gets only the flags it knows, so that the notes about unknown ones
  # stay for real mistakes.
  own=()
  for f in "${flags[@]}"; do
    name=${f%%=*}
    if grep -q -- "\[$name[]=]" "bench/$b.cpp"; then own+=("$f"); fi
  done
  echo
  echo "=== $b ${own[*]}"
  "$bin/$b" "${own[@]}"
done
echo
echo "All benchmarks took $((SECONDS - start)) s."
