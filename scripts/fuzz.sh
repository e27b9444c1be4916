#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a while, then prints what each
# found. Findings are kept as crash-*/leak-*/timeout-* files in the target's folder.
#   scripts/fuzz.sh [SECONDS_EACH (default 60)] [TARGET...]
# Build directory: $PORTLYN_FUZZ_DIR (default build-fuzz/).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${PORTLYN_FUZZ_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${1:-60}
[[ $# -gt 0 ]] && shift
JOBS=${PORTLYN_FUZZ_JOBS:-$(nproc)}

if [[ $# -gt 0 ]]; then
  TARGETS=("$@")
else
  TARGETS=()
  for f in fuzz/*_fuzz.cc; do TARGETS+=("$(basename "$f" .cc)"); done
fi

if [[ ! -f $OUT/build.ninja ]]; then
  cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPORTLYN_FUZZ=ON \
    -DPORTLYN_TESTS=OFF -DPORTLYN_BENCH=OFF -DPORTLYN_GUI=OFF >/dev/null || exit 1
fi
cmake --build "$OUT" -j "$JOBS" --target "${TARGETS[@]}" >"$OUT/build.log" 2>&1 || {
  tail -30 "$OUT/build.log"
  exit 1
}

declare -a SUMMARY
status=0
for t in "${TARGETS[@]}"; do
  work=$OUT/runs/$t
  mkdir -p "$work/corpus"
  # Seeds from the source tree; what the fuzzer learns stays in the build directory.
  [[ -d fuzz/corpus/${t%_fuzz} ]] && cp -n fuzz/corpus/"${t%_fuzz}"/* "$work/corpus/" 2>/dev/null
  echo "== $t: ${SECONDS_EACH}s"
  (cd "$work" && "$OUT/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus >run.log 2>&1)
  rc=$?
  runs=$(grep -o "stat::number_of_executed_units: *[0-9]*" "$work/run.log" | grep -o "[0-9]*$")
  cov=$(grep -o "cov: [0-9]*" "$work/run.log" | tail -1)
  if ((rc == 0)); then
    SUMMARY+=("$t: nothing found, ${runs:-?} inputs, $cov")
  else
    status=1
    what=$(grep -m1 -E "^==[0-9]+==ERROR|^SUMMARY|deadly signal|ERROR: libFuzzer" "$work/run.log")
    SUMMARY+=("$t: FOUND ($what) after ${runs:-?} inputs; see $work/run.log and $work/crash-*")
  fi
done
echo "== fuzzing summary"
printf '%s\n' "${SUMMARY[@]}"
exit $status
