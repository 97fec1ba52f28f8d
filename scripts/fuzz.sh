#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (AddressSanitizer and UBSan on) and runs each in
# turn for SECONDS (default 60) on a working copy of its seed corpus. Fails when a target
# finds a crash, an invariant break, a leak or an input that takes more than 60 s (wall time,
# so that a loaded machine gives no false alarms; the slowest input's time is printed); the
# input is then in build/fuzz/findings/<target>/.
#   scripts/fuzz.sh [SECONDS]
#   FUZZ_TARGETS="manifest_fuzz path_fuzz" scripts/fuzz.sh 600   only these targets
#   FUZZ_RUNS=10000000 scripts/fuzz.sh 3600                      at most that many inputs
#   FUZZ_BUILD_ONLY=1 scripts/fuzz.sh                            build, run nothing
#   FUZZ_NO_BUILD=1 ...                                          run what was built (parallel runs)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

all=(manifest_fuzz path_fuzz escape_path_fuzz part_meta_fuzz settings_fuzz hash_cache_fuzz
  manifest_times_fuzz block_map_fuzz mirror_figures_fuzz
  installed_list_fuzz launcher_config_fuzz news_cache_fuzz news_fuzz)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Clang 16: the code captures structured bindings in lambdas, which clang 14 refuses.
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DASHFEN_FUZZ=ON -DASHFEN_BUILD_SHELL=OFF "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
[ -z "${FUZZ_NO_BUILD:-}" ] && cmake --build "$build" --target "${targets[@]}"
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

# The file-reading targets write every input to a scratch folder: in memory where possible.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
limit=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && limit+=(-runs="$FUZZ_RUNS")
status=0
for t in "${targets[@]}"; do
  exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
  seeds=tests/fuzz/corpus/$t
  work=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$work" "$findings"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  max_len=16384
  [ "$t" = news_fuzz ] && max_len=65536
  printf '%-22s ' "$t"
  if "$exe" "${limit[@]}" -max_len="$max_len" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" >"$build/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log")
    slow=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$build/$t.log")
    echo "ok: ${runs:-?} runs, slowest input ${slow:-?} s"
  else
    echo "FAILED (log: $build/$t.log, input in $findings/)"
    tail -n 30 "$build/$t.log" >&2
    status=1
  fi
done
exit $status
