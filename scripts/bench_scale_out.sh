#!/usr/bin/env bash
# Logins and node starts per second on SQLite and on PostgreSQL (one and two
# control servers), side by side: a throw-away PostgreSQL server from
# scripts/pg_cluster.sh for the run, stopped at the end. Not run by the tests.
#   scripts/bench_scale_out.sh [BUILD_DIR]
#   BENCH_CLIENTS=8 BENCH_LOGINS=400 BENCH_STARTS=200   clients at once, and totals
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
cmake --build "$BUILD" --target scale_out_bench -j8 > /dev/null
state=$(mktemp -d /tmp/portlyn-bench-pg-XXXXXX)
trap '"$ROOT/scripts/pg_cluster.sh" stop "$state"; rm -rf "$state"' EXIT
if "$ROOT/scripts/pg_cluster.sh" start "$state" > /dev/null; then
  "$BUILD/bench/scale_out_bench" "$state"
else
  echo "PostgreSQL is not installed (Debian package postgresql): SQLite only"
  "$BUILD/bench/scale_out_bench"
fi
