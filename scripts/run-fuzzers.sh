#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/: clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in ./build-fuzz and runs each one for a bounded time, on a scratch copy of its seed corpus and
# regression inputs, so that the corpora in the repository do not grow.
#
#   scripts/run-fuzzers.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 20. Prints the executions of each target and exits 1 when any
# target crashed, hung, leaked or failed one of its checks; the input that did so is kept in
# build-fuzz/artifacts/TARGET/ and the fuzzer's output in build-fuzz/logs/TARGET.log. A finding
# is fixed, then its input goes to fuzz/regressions/TARGET/, where the normal test suite replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-20}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/run-fuzzers.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(archive_reader manifest_parser patch strings_file prepare_phase signature
  release_comment journal_reader feed)

# The longest input each target is given: enough for items and sources of more than one 8192-byte
# chunk where the code reads in chunks, small enough to keep the mutations fast.
declare -A max_len=(
  [archive_reader]=20000 [manifest_parser]=4096 [patch]=20000 [strings_file]=1024
  [prepare_phase]=20000 [signature]=10000 [release_comment]=1024 [journal_reader]=4096 [feed]=8192
)

build=$root/build-fuzz
cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null || cmake --build "$build" -j1

scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
work=$(mktemp -d "$scratch_base/updater-fuzzers-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/logs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
summary=()
for t in "${targets[@]}"; do
  exe=$build/fuzz_$t
  if [ ! -x "$exe" ] || [ -z "${max_len[$t]:-}" ]; then
    echo "run-fuzzers: no fuzz target $t" >&2
    exit 2
  fi
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts" "$work/$t/tmp"
  cp fuzz/corpus/"$t"/* "$work/$t/corpus/"
  if [ -d "fuzz/regressions/$t" ]; then
    find "fuzz/regressions/$t" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$work/$t/corpus/" \;
  fi
  log=$build/logs/$t.log
  echo "run-fuzzers: $t for ${seconds}s" >&2
  status=0
  TMPDIR=$work/$t/tmp "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]}" -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" \
    "$work/$t/corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    rm -rf "$build/artifacts/$t"
    mkdir -p "$build/artifacts/$t"
    cp "$work/$t/artifacts/"* "$build/artifacts/$t/" 2>/dev/null || true
    echo "run-fuzzers: $t FAILED (exit $status); its inputs are in build-fuzz/artifacts/$t/:" >&2
    ls "$build/artifacts/$t" >&2 || true
    tail -n 60 "$log" >&2
    summary+=("$(printf '%-16s %12s %10s  FAILED' "$t" "${runs:-?}" "${rate:-?}")")
  else
    summary+=("$(printf '%-16s %12s %10s  ok' "$t" "${runs:-?}" "${rate:-?}")")
  fi
done

printf '%-16s %12s %10s  %s\n' target executions "exec/s" result
printf '%s\n' "${summary[@]}"
exit "$failed"
