#!/usr/bin/env bash
# Builds Portlyn (without the window) under AddressSanitizer with
# UndefinedBehaviorSanitizer in one build directory and under ThreadSanitizer in
# another, runs the test suites in each and prints a summary of what they reported.
# "tsa" checks the thread contracts instead: every source of the client and the
# service through clang's thread-safety analysis (-Wthread-safety, syntax only, no
# build), failing on any finding.
#   scripts/sanitize.sh [asan|tsan|tsa|all] [ctest arguments...]
# Build directories: $PORTLYN_SANITIZE_DIR/{asan,tsan} (default build-sanitize/).
# PORTLYN_SANITIZE_TARGETS="common_tests net_tests" builds only those programs (and
# what they need); pass ctest's -R or -L arguments to run only their tests.
# Reports: <build>/sanitizer-reports/. Exit status 0 only when every test passed and
# no sanitizer reported anything.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${PORTLYN_SANITIZE_DIR:-$ROOT/build-sanitize}
JOBS=${PORTLYN_SANITIZE_JOBS:-$(nproc)}
WHICH=${1:-all}
[[ $# -gt 0 ]] && shift
CC_BIN=${CC:-gcc}
CXX_BIN=${CXX:-g++}

configure() {  # dir option
  local dir=$1 option=$2
  if [[ ! -f $dir/build.ninja ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="$CC_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" \
      -DPORTLYN_GUI=OFF -DPORTLYN_BENCH=OFF -D"$option"=ON >/dev/null || return 1
  fi
}

declare -A RESULT
run_one() {  # name option
  local name=$1 option=$2 dir=$OUT/$1
  local reports=$dir/sanitizer-reports
  local start=$SECONDS
  echo "== $name: building in $dir"
  configure "$dir" "$option" || { RESULT[$name]="configure failed"; return 1; }
  local targets=()
  [[ -n ${PORTLYN_SANITIZE_TARGETS:-} ]] && targets=(--target $PORTLYN_SANITIZE_TARGETS)
  if ! cmake --build "$dir" -j "$JOBS" "${targets[@]}" >"$dir/build.log" 2>&1; then
    tail -30 "$dir/build.log"
    RESULT[$name]="build failed (see $dir/build.log)"
    return 1
  fi
  local built=$((SECONDS - start))
  rm -rf "$reports" && mkdir -p "$reports"
  echo "== $name: running the tests"
  # Each sanitizer writes its reports to files named after the process, so a report
  # from a child process (the CLI, the service) is not lost in a test's output.
  local status=0
  (
    cd "$dir" || exit 1
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=0"
    export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp"
    export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:halt_on_error=0:suppressions=$ROOT/scripts/tsan.supp"
    if [[ -n ${PORTLYN_SANITIZE_TARGETS:-} ]]; then
      # Only some programs were built: each runs whole, one after another.
      failed=0
      for t in $PORTLYN_SANITIZE_TARGETS; do
        if "tests/$t" "$@" >"$t.log" 2>&1; then
          echo "$t: passed"
        else
          echo "$t: FAILED (see $dir/$t.log)"
          failed=1
        fi
      done >"$dir/ctest.log"
      exit $failed
    else
      ctest -j "$JOBS" --timeout 600 --output-on-failure "$@" >"$dir/ctest.log" 2>&1
    fi
  ) || status=$?
  local ran=$((SECONDS - start - built))
  local summary
  summary=$(grep -h "tests passed\|tests failed" "$dir/ctest.log" | tail -1)
  [[ -z $summary ]] && summary=$(tr '\n' ';' <"$dir/ctest.log")
  local found
  found=$(cat "$reports"/* 2>/dev/null | grep -c "^SUMMARY:" || true)
  RESULT[$name]="$summary; sanitizer reports: $found; build ${built}s, tests ${ran}s"
  if ((found > 0)); then
    echo "-- $name: distinct findings (first frames in our code):"
    for f in "$reports"/*; do
      awk '/^SUMMARY:/ {print; exit}' "$f"
    done | sort | uniq -c | sort -rn | head -40
  fi
  grep -A200 "tests failed" "$dir/ctest.log" | grep -E "^\s+[0-9]+ - " | head -40
  ((status == 0 && found == 0))
}

# The thread-safety analysis: clang over the compile commands of a configured (not
# built) directory; only the client's and the service's own sources.
run_tsa() {
  local dir=$OUT/tsa start=$SECONDS
  echo "== tsa: clang's thread-safety analysis"
  command -v clang++ > /dev/null || { RESULT[tsa]="clang++ is missing"; return 1; }
  if [[ ! -f $dir/compile_commands.json ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DPORTLYN_GUI=OFF -DPORTLYN_TESTS=OFF -DPORTLYN_BENCH=OFF \
      > /dev/null || { RESULT[tsa]="configure failed"; return 1; }
  fi
  python3 - "$dir/compile_commands.json" "$ROOT" > "$dir/commands.txt" << 'EOF'
import json, shlex, sys
root = sys.argv[2]
for c in json.load(open(sys.argv[1])):
    f = c["file"]
    if not (f.startswith(root + "/src/") or f.startswith(root + "/server/")):
        continue
    args, skip = [], False
    for a in shlex.split(c["command"]):
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c":
            args.append(a)
    args += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    print(shlex.join(args))
EOF
  local log=$dir/tsa.log
  xargs -P "$JOBS" -d '\n' -I{} sh -c '{} 2>&1' < "$dir/commands.txt" > "$log"
  local found
  found=$(grep -c "error:" "$log" || true)
  RESULT[tsa]="$(wc -l < "$dir/commands.txt") sources, findings: $found; $((SECONDS - start))s"
  ((found == 0)) || grep "error:" "$log" | sort -u | head -40
  ((found == 0))
}

overall=0
case "$WHICH" in
  asan) run_one asan PORTLYN_ASAN "$@" || overall=1 ;;
  tsan) run_one tsan PORTLYN_TSAN "$@" || overall=1 ;;
  tsa) run_tsa || overall=1 ;;
  all)
    run_tsa || overall=1
    run_one asan PORTLYN_ASAN "$@" || overall=1
    run_one tsan PORTLYN_TSAN "$@" || overall=1
    ;;
  *) echo "usage: $0 [asan|tsan|tsa|all] [ctest arguments...]" >&2; exit 2 ;;
esac
echo "== sanitizer summary"
for name in "${!RESULT[@]}"; do echo "$name: ${RESULT[$name]}"; done
exit $overall
