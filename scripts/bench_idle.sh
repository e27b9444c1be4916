#!/usr/bin/env bash
# What an idle portlyn-cli costs: logged in with 1, 50 and 500 running TCP mappings
# and no visitor, its CPU over a window, its threads and its context switches per
# second (every thread's, from /proc), for the build given and, side by side, for a
# second build (an earlier tree, say). A build with the desktop window (bench/idle_window)
# measures the window as well, shown and hidden, at BENCH_WINDOW_MAPPINGS mappings
# (offscreen). Everything runs on loopback in a temporary directory. Not run by the tests.
#   scripts/bench_idle.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
#   BENCH_IDLE_SECONDS=60     the measuring window
#   BENCH_MAPPINGS="1 50 500" the mapping counts
#   BENCH_WINDOW_MAPPINGS=50  the window's mapping count; empty: no window figures
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AFTER=$(cd "${1:-$ROOT/build}" && pwd)
BEFORE=${2:+$(cd "$2" && pwd)}
WINDOW=${BENCH_IDLE_SECONDS:-60}
COUNTS=${BENCH_MAPPINGS-1 50 500}
WINDOW_COUNT=${BENCH_WINDOW_MAPPINGS-50}
SAY_PREFIX=idle
CLI_FD=
PIDS=()
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
WORK=$(mktemp -d /tmp/portlyn-idle-XXXXXX)
after_cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n 65536 2> /dev/null || true

free_port() {
  python3 - << 'EOF'
import socket
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if 10000 <= port <= 60000:
        print(port)
        break
EOF
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() {  # every thread's voluntary and involuntary switches
  cat /proc/"$1"/task/*/status 2> /dev/null |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# A service data directory with the account "idle" and COUNT TCP mappings to a port
# nobody visits, each on a remote port of its own: the first added by a client, the
# others copied from it in the service's database.
#   prepare BUILD DIR COUNT
prepare() {
  local build=$1 service=$2 count=$3
  local server=$build/server/portlyn-server cli=$build/src/cli/portlyn-cli
  "$server" init "$service" > /dev/null
  configure_service "$service/portlyn-server.ini" "$(free_port)" "$(free_port)" "$(free_port)" \
    "$(free_port)"
  # Every mapping of the account runs: the service's per-account cap of started node
  # links (64 by default) goes up to the count.
  sed -i "s/^;links_per_account = .*/links_per_account = $((count + 10))/" \
    "$service/portlyn-server.ini"
  grep -q "^links_per_account = " "$service/portlyn-server.ini" || die "no links_per_account key"
  "$server" plan set "$service" idle speed=100 buffer=5 buffer_num=100 jd_buffer=100 \
    maxcon=100 maxnat=$((count + 10)) > /dev/null
  printf '%s\n' "$PASSWORD" | "$server" user add "$service" idle - --plan idle > /dev/null
  start_client "$build" "$service" "$WORK/prepare"
  ask "set 映射设置 登录自动映射 假" > /dev/null
  login
  local reply
  reply=$(ask "add m1 TCP 127.0.0.1 9 20001 本地线路")
  [[ $reply == "ok sent" ]] || die "add: $reply"
  wait_until "the first mapping" row_exists m1
  stop_all
  python3 - "$service/portlyn.db" "$count" << 'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cols = [r[1] for r in db.execute("PRAGMA table_info(mappings)") if r[1] != "id"]
row = dict(zip(cols, db.execute("SELECT %s FROM mappings" % ",".join(cols)).fetchone()))
for k in range(2, int(sys.argv[2]) + 1):
    row.update(nat_name="m%d" % k, w_port=20000 + k)
    db.execute("INSERT INTO mappings(%s) VALUES(%s)" % (",".join(cols), ",".join("?" * len(cols))),
               [row[c] for c in cols])
db.commit()
EOF
}

# start_service BUILD SERVICE DIR: the service; CONTROL is its control port.
start_service() {
  local build=$1 service=$2 dir=$3
  mkdir -p "$dir"
  "$build/server/portlyn-server" run "$service" > "$dir/service.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_until "the service" grep -q "running;" "$dir/service.log"
  CONTROL=$(awk -F'[: ]+' '/^listen = / {print $NF}' "$service/portlyn-server.ini")
}
# start_client BUILD SERVICE DIR: the service and a client driven through its input.
start_client() {
  local build=$1 service=$2 dir=$3
  local cli=$build/src/cli/portlyn-cli
  start_service "$build" "$service" "$dir"
  local control=$CONTROL
  OUT=$dir/client.out
  : > "$OUT"
  rm -f "$dir/client.in"
  mkfifo "$dir/client.in"
  exec {CLI_FD}<> "$dir/client.in"
  "$cli" --run-dir "$dir/client" --server "127.0.0.1:$control" \
    --control-key "$service/control_public.pem" --node-key "$service/node_public.pem" \
    --probe "127.0.0.1:$control" --yes < "$dir/client.in" > "$OUT" 2>&1 &
  CLI_PID=$!
  wait_until "the client" grep -q "^page login" "$OUT"
}
login() {
  local _
  for _ in $(seq 1 50); do
    [[ $(ask "login idle $PASSWORD") == "ok sent" ]] && break
    sleep 0.2
  done
  wait_until "the login" grep -q "^page main" "$OUT"
}
rows_running() {  # how many rows of "list" run
  ask list | tail -n +2 | awk -F'\t' '$9 != "" {n++} END {print n + 0}'
}
row_exists() { ask list | tail -n +2 | awk -F'\t' -v n="$1" '$3 == n {f = 1} END {exit !f}'; }
all_running() { (($(rows_running) >= $1)); }
stop_all() {
  kill -TERM "$CLI_PID" 2> /dev/null || true
  wait "$CLI_PID" 2> /dev/null || true
  kill -TERM "$SERVER_PID" 2> /dev/null || true
  wait "$SERVER_PID" 2> /dev/null || true
  exec {CLI_FD}>&-
  CLI_PID=
}

# figures PID: "cpu% threads switches/s rss_MB" of the process over the window.
figures() {
  local pid=$1 hz t0 t1 s0 s1
  hz=$(getconf CLK_TCK)
  t0=$(cpu_ticks "$pid"); s0=$(switches "$pid")
  sleep "$WINDOW"
  t1=$(cpu_ticks "$pid"); s1=$(switches "$pid")
  awk -v t="$((t1 - t0))" -v hz="$hz" -v w="$WINDOW" -v th="$(threads "$pid")" \
    -v s="$((s1 - s0))" -v rss="$(rss_kb "$pid")" \
    'BEGIN {printf "%.2f %d %.0f %.1f\n", 100 * t / hz / w, th, s / w, rss / 1024}'
}

# measure BUILD SERVICE COUNT: the figures of the client, idle with COUNT running
# mappings.
measure() {
  local build=$1 service=$2 count=$3 dir=$WORK/run-$RANDOM
  start_client "$build" "$service" "$dir"
  ask "set 映射设置 登录自动映射 真" > /dev/null
  login
  WAIT_TRIES=3000 wait_until "$count mappings to run" all_running "$count"
  sleep 5  # the starts' own work settles
  figures "$CLI_PID"
  stop_all
}

# node_links PID PORT: the process's established connections to the node link port.
node_links() {
  ss -Htnp state established "( dport = :$2 )" 2> /dev/null | grep -c "pid=$1," || true
}
links_up() { (($(node_links "$1" "$2") >= $3)); }

# measure_window BUILD SERVICE COUNT shown|hidden: the figures of the desktop window,
# idle with COUNT running mappings. The CLI logs in once with the password remembered
# and the automatic login on; the window then logs in by itself from the same run
# directory and starts the mappings.
measure_window() {
  local build=$1 service=$2 count=$3 mode=$4 dir=$WORK/run-$RANDOM
  start_client "$build" "$service" "$dir"
  ask "set 映射设置 登录自动映射 假" > /dev/null
  ask "set 登录信息 自动登录 真" > /dev/null
  login
  ask "set 映射设置 登录自动映射 真" > /dev/null  # for the window's own login
  stop_all
  start_service "$build" "$service" "$dir"
  local link
  link=$(awk -F'[: ]+' '/^link_listen = / {print $NF}' "$service/portlyn-server.ini")
  exec {CLI_FD}< /dev/null
  local flag=()
  [[ $mode == hidden ]] && flag=(--hidden)
  QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled: \
    "$build/bench/idle_window" "${flag[@]}" --run-dir "$dir/client" \
    --server "127.0.0.1:$CONTROL" --control-key "$service/control_public.pem" \
    --node-key "$service/node_public.pem" --probe "127.0.0.1:$CONTROL" > "$dir/window.out" 2>&1 &
  CLI_PID=$!
  PIDS+=("$CLI_PID")
  WAIT_TRIES=3000 wait_until "the window's $count node links" links_up "$CLI_PID" "$link" "$count"
  sleep 5
  figures "$CLI_PID"
  stop_all
}

PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)
has_window() { [[ -n $WINDOW_COUNT && -x $1/bench/idle_window ]]; }
targets=(portlyn-server portlyn-cli)
grep -q idle_window "$AFTER/build.ninja" 2> /dev/null && targets+=(idle_window)
cmake --build "$AFTER" --target "${targets[@]}" > /dev/null
declare -A FIG
for count in $COUNTS; do
  for side in after ${BEFORE:+before}; do
    build=$AFTER
    [[ $side == before ]] && build=$BEFORE
    service=$WORK/service-$side-$count
    say "$side: $count mappings"
    prepare "$build" "$service" "$count"
    FIG[$side-$count]=$(measure "$build" "$service" "$count")
  done
done
WINDOW_SIDES=()
for side in after ${BEFORE:+before}; do
  build=$AFTER
  [[ $side == before ]] && build=$BEFORE
  has_window "$build" || continue
  WINDOW_SIDES+=("$side")
  service=$WORK/service-$side-window
  prepare "$build" "$service" "$WINDOW_COUNT"
  for mode in shown hidden; do
    say "$side: the window, $mode, $WINDOW_COUNT mappings"
    FIG[$side-$mode]=$(measure_window "$build" "$service" "$WINDOW_COUNT" "$mode")
  done
done

printf '\nidle portlyn-cli, no visitor, %s s window (before | after)\n' "$WINDOW"
printf '%-9s %-17s %-13s %-21s %s\n' mappings "CPU % of a core" threads "context switches/s" "RSS MB"
for count in $COUNTS; do
  read -r ca ta sa ra <<< "${FIG[after-$count]}"
  cb=- tb=- sb=- rb=-
  [[ -n $BEFORE ]] && read -r cb tb sb rb <<< "${FIG[before-$count]}"
  printf '%-9s %-17s %-13s %-21s %s\n' "$count" "$cb | $ca" "$tb | $ta" "$sb | $sa" "$rb | $ra"
done
if ((${#WINDOW_SIDES[@]})); then
  printf '\nidle desktop window (offscreen), %s mappings, no visitor, %s s window (before | after)\n' \
    "$WINDOW_COUNT" "$WINDOW"
  printf '%-9s %-17s %-13s %-21s %s\n' window "CPU % of a core" threads "context switches/s" "RSS MB"
  for mode in shown hidden; do
    ca=- ta=- sa=- ra=- cb=- tb=- sb=- rb=-
    [[ -n ${FIG[after-$mode]:-} ]] && read -r ca ta sa ra <<< "${FIG[after-$mode]}"
    [[ -n ${FIG[before-$mode]:-} ]] && read -r cb tb sb rb <<< "${FIG[before-$mode]}"
    printf '%-9s %-17s %-13s %-21s %s\n' "$mode" "$cb | $ca" "$tb | $ta" "$sb | $sa" "$rb | $ra"
  done
fi
