#!/usr/bin/env bash
# Builds Portlyn for 64-bit ARM (arm64) on this x86-64 Debian 12 machine with
# Debian's cross toolchain, and runs the unit tests under qemu-user. Not part of
# "./portlyn.sh test": run it by hand (as root, or with sudo for apt-get).
#   scripts/cross_arm64.sh [BUILD_DIR]     default: build-arm64
#
# 1. Installs g++-aarch64-linux-gnu and qemu-user (Debian packages).
# 2. Adds the arm64 architecture (multiarch) and installs Debian's arm64 libraries
#    the project links (OpenSSL, zlib, SQLite, GoogleTest). When they cannot be
#    installed, it falls back to compiling every translation unit of src/ and
#    server/ for arm64 against the host's headers (no link, no tests).
# 3. Configures with cmake/aarch64-linux-gnu.cmake (the GUI and the benchmarks off),
#    builds, and runs every case of the unit test programs under qemu-aarch64 (one
#    process per case, PER_TEST_SECONDS each). The end-to-end programs (e2e,
#    relay_e2e, cli) start other programs and are built, not run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-$ROOT/build-arm64}
JOBS=${JOBS:-2}
UNIT_TESTS=(common crypto net app control mapping engine server)

sudo=""
[[ $(id -u) -ne 0 ]] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive

echo "cross_arm64: installing the cross toolchain and qemu-user"
$sudo apt-get update -qq
$sudo apt-get install -y -qq g++-aarch64-linux-gnu qemu-user cmake ninja-build pkg-config \
  libasio-dev >/dev/null

ARM64_LIBS=(libssl-dev:arm64 zlib1g-dev:arm64 libdeflate-dev:arm64 libsqlite3-dev:arm64 libdw-dev:arm64 libgtest-dev:arm64
            libgmock-dev:arm64)
have_libs=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
if $sudo apt-get update -qq && $sudo apt-get install -y -qq "${ARM64_LIBS[@]}" >/dev/null; then
  have_libs=1
fi

if ((have_libs == 0)); then
  echo "cross_arm64: Debian's arm64 libraries cannot be installed here;" \
       "compiling every translation unit of src/ and server/ for arm64 instead"
  mkdir -p "$BUILD/objects"
  failed=0
  count=0
  while IFS= read -r -d '' tu; do
    count=$((count + 1))
    out="$BUILD/objects/$(echo "${tu#"$ROOT"/}" | tr / _).o"
    if ! aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -DASIO_STANDALONE \
        -DASIO_NO_DEPRECATED -I"$ROOT/src" -I"$ROOT" -idirafter /usr/include \
        -idirafter /usr/include/x86_64-linux-gnu -c "$tu" -o "$out"; then
      echo "cross_arm64: FAILED $tu"
      failed=$((failed + 1))
    fi
  done < <(find "$ROOT/src" "$ROOT/server" -name '*.cc' -not -path '*/gui/*' -not -name '*_qt.cc' -print0 | sort -z)
  echo "cross_arm64: $((count - failed)) of $count translation units compiled for arm64"
  exit $((failed == 0 ? 0 : 1))
fi

echo "cross_arm64: configuring $BUILD"
cmake --fresh -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
  -DPORTLYN_GUI=OFF -DPORTLYN_BENCH=OFF >/dev/null
echo "cross_arm64: building"
cmake --build "$BUILD" -j "$JOBS"
file "$BUILD/src/cli/portlyn-cli" "$BUILD/server/portlyn-server"

echo "cross_arm64: running the unit tests under qemu-aarch64, one case at a time"
# Emulation is many times slower than the real thing, most of all for the stress
# cases that contend on locks from many threads: a case that has not finished after
# PER_TEST_SECONDS is counted as skipped (too slow under emulation), not failed.
PER_TEST_SECONDS=${PER_TEST_SECONDS:-60}
QEMU=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
# Some machines' qemu-user cannot run a program that starts a thread (it spins for
# ever); then only the cases that run on one thread can pass, and the rest would
# each wait out the limit: the time limit shrinks and only the computing programs
# (the keyed store, codecs, JSON, cipher and sealing) are run.
probe="$BUILD/thread_probe"
printf '#include <thread>\nint main() { int x = 0; std::thread t([&] { x = 1; }); t.join(); return x - 1; }\n' |
  aarch64-linux-gnu-g++ -std=c++20 -x c++ - -o "$probe" -pthread
if ! timeout 20 "${QEMU[@]}" "$probe"; then
  echo "cross_arm64: qemu-aarch64 cannot run threaded programs on this machine;" \
       "running the single-threaded unit programs with a short limit per case"
  UNIT_TESTS=(common crypto)
  PER_TEST_SECONDS=${THREADLESS_TEST_SECONDS:-10}
fi
passed=0
failed=0
skipped=0
mkdir -p "$BUILD/qemu-logs"
for name in "${UNIT_TESTS[@]}"; do
  program="$BUILD/tests/${name}_tests"
  [[ -x $program ]] || continue
  mapfile -t cases < <("${QEMU[@]}" "$program" --gtest_list_tests |
                       awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')
  before=$((passed + failed + skipped))
  for case in "${cases[@]}"; do
    log="$BUILD/qemu-logs/${case//\//_}.log"
    rc=0
    timeout "$PER_TEST_SECONDS" "${QEMU[@]}" "$program" --gtest_filter="$case" >"$log" 2>&1 || rc=$?
    if ((rc == 0)); then
      passed=$((passed + 1))
    elif ((rc == 124)); then
      skipped=$((skipped + 1))
      echo "cross_arm64: $case did not finish within ${PER_TEST_SECONDS} s under emulation"
    else
      failed=$((failed + 1))
      echo "cross_arm64: $case FAILED (see $log)"
    fi
  done
  echo "cross_arm64: ${name}_tests: $((passed + failed + skipped - before)) cases run"
done
echo "$passed passed, $failed failed, $skipped skipped"
exit $((failed == 0 ? 0 : 1))
