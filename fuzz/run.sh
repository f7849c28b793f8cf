#!/usr/bin/env bash
# Builds every harness with clang, libFuzzer, ASan and UBSan into build-fuzz/ and runs each for
# the given number of seconds (default 60) on a working copy of its seed corpus. New inputs
# stay in build-fuzz/corpus/<name>; a crashing input is written to build-fuzz/crashes/<name>/
# and should be copied into fuzz/corpus/<name>/ once the fault is fixed.
#   [FUZZ_JOBS=2] bash fuzz/run.sh [seconds] [harness ...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-build-fuzz}"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_FUZZ=ON \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF >/dev/null || exit 1

if (($#)); then
  names=("$@")
else
  names=()
  for f in fuzz/*_fuzz.cpp; do n="$(basename "$f" .cpp)"; names+=("${n%_fuzz}"); done
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzz"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" || exit 1

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/fuzz/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 LANG=C.UTF-8

# One harness: its table row goes to $build/logs/<name>.row.
run_one() {
  local n="$1" work="$build/corpus/$1" crashes="$build/crashes/$1" log="$build/logs/$1.log"
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  "$build/fuzz/${n}_fuzz" "$work" "fuzz/corpus/$n" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2560 -max_len=65536 -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1
  local rc=$?
  local execs last cov ft result=ok
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+')
  ((rc == 0)) || result="FAILED (see $log)"
  printf '%-18s %10s %8s %8s %s\n' "$n" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result" >"$build/logs/$n.row"
  return $rc
}

# FUZZ_JOBS harnesses run side by side (default 1).
jobs="${FUZZ_JOBS:-1}"
status=0
running=0
for n in "${names[@]}"; do
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$n" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
printf '%-18s %10s %8s %8s %s\n' harness execs cov ft result
for n in "${names[@]}"; do cat "$build/logs/$n.row"; done
exit $status
