#!/usr/bin/env bash
# Relay figures of the whole system on loopback, each next to its references in the
# same run: one visitor (and 8) streaming through the node and the client to a local
# sink beside a direct stream, two chained socat relays and ssh -R (aes128-gcm); the
# CPU the client and the node spend per GiB; round trips of 64 B and 16 KiB; 1000
# visitors at once with the client's memory; new visitors per second through an HTTP
# mapping; compression and encryption; UDP datagrams through a UDP mapping.
# Everything runs in a temporary directory (service, client, a throwaway sshd with
# keys of its own) and is stopped at the end. Not run by the tests.
#   scripts/bench_relay.sh [BUILD_DIR]     (as root: installs missing tools)
#   BENCH_SECONDS=5 BENCH_RUNS=3           length of one run, runs per figure
#   BENCH_ONLY=visitors                    one part: throughput, rtt, visitors, many or udp
#   BENCH_SERVER_ARGS="--io-threads 1"     extra arguments of the service's run
#   BENCH_STREAMS="1 8"                    visitors at once in the throughput part
#   BENCH_PERF=DIR                         perf profiles of the client and the service
#                                          while new visitors come through the tunnel,
#                                          and during the first tunnel run of each
#                                          throughput
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
RUNS=${BENCH_RUNS:-3}
VISITORS=${BENCH_VISITORS:-1000}
ONLY=${BENCH_ONLY:-}
STREAMS=${BENCH_STREAMS:-1 8}
PERF_DIR=${BENCH_PERF:-}
part() { [[ -z $ONLY || $ONLY == "$1" ]]; }

SAY_PREFIX=bench
CLI_FD=  # set once the client runs
PIDS=()
# shellcheck source=scripts/lib.sh
source "$ROOT/scripts/lib.sh"
on_die() {
  if [[ -n ${OUT:-} && -f $OUT ]]; then
    say "the client's last lines:"
    grep -v '^panel ' "$OUT" | tail -n 15 >&2
    say "the service's last lines:"
    tail -n 10 "$WORK/service.log" >&2
  fi
}

# Tools from Debian's packages, installed when missing.
need=()
for pair in iperf3:iperf3 socat:socat sshd:openssh-server ssh:openssh-client wrk:wrk \
            sockperf:sockperf python3:python3; do
  tool=${pair%%:*}
  command -v "$tool" > /dev/null || [[ -x /usr/sbin/$tool ]] || need+=("${pair#*:}")
done
[[ -n $PERF_DIR ]] && ! command -v perf > /dev/null && need+=(linux-perf)
if ((${#need[@]})); then
  say "installing ${need[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null
fi
SSHD=$(command -v sshd || echo /usr/sbin/sshd)

cmake --build "$BUILD" --target portlyn-server portlyn-cli relay_tools_bench > /dev/null
SERVER_BIN=$BUILD/server/portlyn-server
CLI_BIN=$BUILD/src/cli/portlyn-cli
TOOLS=$BUILD/bench/relay_tools_bench

ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"
WORK=$(mktemp -d /tmp/portlyn-bench-XXXXXX)
after_cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port that was free a moment ago, within the lines' range 10000-60000.
free_port() {
  python3 - "${1:-tcp}" << 'EOF'
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
while True:
    s = socket.socket(type=kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if 10000 <= port <= 60000:
        print(port)
        break
EOF
}
free_udp_port() { free_port udp; }
start_bg() {  # start_bg LOG command...: runs it in the background, remembers its pid
  local log=$1; shift
  "$@" > "$log" 2>&1 &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}
cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
cpu_per() {  # cpu_per BEFORE AFTER UNITS FORMAT: CPU seconds between two readings per unit
  awk -v a="$1" -v b="$2" -v u="$3" -v f="$4" 'BEGIN {if (u > 0) printf f, (b - a) / u; else print 0}'
}

# ---- local services
IPERF_PORT=$(free_port)
start_bg "$WORK/iperf3.log" iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT"
ECHO_LOG=$WORK/echo.log
start_bg "$ECHO_LOG" "$TOOLS" echo 0
HTTPD_LOG=$WORK/httpd.log
start_bg "$HTTPD_LOG" "$TOOLS" http 0
SOCKPERF_PORT=$(free_port)
start_bg "$WORK/sockperf.log" sockperf server --tcp -i 127.0.0.1 -p "$SOCKPERF_PORT"
UDP_SINK_PORT=$(free_udp_port)
wait_until "the echo service" grep -q '^port ' "$ECHO_LOG"
wait_until "the HTTP service" grep -q '^port ' "$HTTPD_LOG"
ECHO_PORT=$(awk '/^port /{print $2}' "$ECHO_LOG")
HTTPD_PORT=$(awk '/^port /{print $2}' "$HTTPD_LOG")
wait_until "iperf3" listening "$IPERF_PORT"
wait_until "sockperf" listening "$SOCKPERF_PORT"

# ---- the service: loopback ports, lines that offer the unlimited mode, a fast plan
SERVICE=$WORK/service
"$SERVER_BIN" init "$SERVICE" > /dev/null
CONTROL_PORT=$(free_port)
LINK_PORT=$(free_port)
DATA_PORT=$(free_port)
HTTP_PORT=$(free_port)
configure_service "$SERVICE/portlyn-server.ini" "$CONTROL_PORT" "$LINK_PORT" "$DATA_PORT" "$HTTP_PORT" \
  "fm_price = 100 %"
"$SERVER_BIN" plan set "$SERVICE" bench speed=100000 buffer=5 buffer_num=100000 jd_buffer=100000 \
  maxcon=5000 maxnat=20 > /dev/null
PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)
printf '%s\n' "$PASSWORD" | "$SERVER_BIN" user add "$SERVICE" bench - --plan bench > /dev/null
start_bg "$WORK/service.log" "$SERVER_BIN" run "$SERVICE" ${BENCH_SERVER_ARGS:-}
SERVER_PID=$LAST_PID
wait_until "the service" grep -q "running;" "$WORK/service.log"

# ---- the client, driven through its standard input
OUT=$WORK/client.out
: > "$OUT"
FIFO=$WORK/client.in
mkfifo "$FIFO"
exec {CLI_FD}<> "$FIFO"
"$CLI_BIN" --run-dir "$WORK/client" --server "127.0.0.1:$CONTROL_PORT" \
  --control-key "$SERVICE/control_public.pem" --node-key "$SERVICE/node_public.pem" \
  --probe "127.0.0.1:$CONTROL_PORT" --yes < "$FIFO" > "$OUT" 2>&1 &
CLI_PID=$!
row_field() {  # row_field NAME FIELD: a field of the mapping's "list" row
  ask list | tail -n +2 | awk -F'\t' -v name="$1" -v f="$2" '$3 == name {print $f}'
}
running() { [[ -n $(row_field "$1" 9) ]]; }
wait_until "the client" grep -q "^page login" "$OUT"
ask "set 映射设置 登录自动映射 假" > /dev/null
for _ in $(seq 1 50); do
  [[ $(ask "login bench $PASSWORD") == "ok sent" ]] && break
  sleep 0.2
done
wait_until "the login" grep -q "^page main" "$OUT"

# add NAME PROTOCOL LOCAL_PORT REMOTE [OPTION...]: added, made unlimited, running.
add_mapping() {
  local name=$1 protocol=$2 port=$3 remote=$4; shift 4
  local reply
  reply=$(ask "add $name $protocol 127.0.0.1 $port $remote 本地线路 $*")
  [[ $reply == "ok sent" ]] || die "add $name: $reply"
  wait_until "mapping $name" test_row "$name"
  wait_until "mapping $name to run" running "$name"
  # Unlimited ("fm" = "1"): the amended mapping starts again on a new node link.
  local nnid starts
  nnid=$(row_field "$name" 2)
  starts=$(grep -c "mapping $nnid of bench started" "$WORK/service.log" || true)
  reply=$(ask "edit $(row_field "$name" 1) bandwidth=unlimited")
  [[ $reply == "ok sent" ]] || die "edit $name: $reply"
  wait_until "mapping $name to start again" restarted "$nnid" "$starts"
  wait_until "mapping $name to run" running "$name"
}
restarted() {
  (($(grep -c "mapping $1 of bench started" "$WORK/service.log" || true) > $2))
}
test_row() { [[ -n $(row_field "$1" 1) ]]; }
T_IPERF=$(free_port); add_mapping iperf TCP "$IPERF_PORT" "$T_IPERF"
T_ECHO=$(free_port); add_mapping echo TCP "$ECHO_PORT" "$T_ECHO"
T_RTT=$(free_port); add_mapping rtt TCP "$SOCKPERF_PORT" "$T_RTT"
add_mapping web HTTP "$HTTPD_PORT" bench.local
T_ZIP=$(free_port); add_mapping zip TCP "$IPERF_PORT" "$T_ZIP" compress
T_ENC=$(free_port); add_mapping enc TCP "$IPERF_PORT" "$T_ENC" encrypt
T_UDP=$(free_udp_port); add_mapping udp UDP "$UDP_SINK_PORT" "$T_UDP"

# ---- references: two chained socat relays, ssh -R with aes128-gcm
S1=$(free_port); S2=$(free_port)
start_bg "$WORK/socat2.log" socat -b 262144 "TCP-LISTEN:$S2,bind=127.0.0.1,reuseaddr,fork" \
  "TCP:127.0.0.1:$IPERF_PORT"
start_bg "$WORK/socat1.log" socat -b 262144 "TCP-LISTEN:$S1,bind=127.0.0.1,reuseaddr,fork" \
  "TCP:127.0.0.1:$S2"
# The same two hops in front of the round-trip server, without Nagle's wait (as the
# tunnel's sockets).
R1=$(free_port); R2=$(free_port)
start_bg "$WORK/socat4.log" socat "TCP-LISTEN:$R2,bind=127.0.0.1,reuseaddr,fork,nodelay" \
  "TCP:127.0.0.1:$SOCKPERF_PORT,nodelay"
start_bg "$WORK/socat3.log" socat "TCP-LISTEN:$R1,bind=127.0.0.1,reuseaddr,fork,nodelay" \
  "TCP:127.0.0.1:$R2,nodelay"
wait_until "socat" listening "$R1"
mkdir -m 700 "$WORK/ssh"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/user_key"
cp "$WORK/ssh/user_key.pub" "$WORK/ssh/authorized_keys"
SSHD_PORT=$(free_port)
cat > "$WORK/ssh/sshd_config" << EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/ssh/host_key
AuthorizedKeysFile $WORK/ssh/authorized_keys
PidFile $WORK/ssh/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
EOF
mkdir -p /run/sshd  # sshd's privilege separation directory
start_bg "$WORK/sshd.log" "$SSHD" -D -e -f "$WORK/ssh/sshd_config"
wait_until "sshd" listening "$SSHD_PORT"
SSH_R=$(free_port)
start_bg "$WORK/ssh.log" ssh -N -i "$WORK/ssh/user_key" -p "$SSHD_PORT" -c aes128-gcm@openssh.com \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes \
  -o BatchMode=yes -R "127.0.0.1:$SSH_R:127.0.0.1:$IPERF_PORT" "$(id -un)@127.0.0.1"
wait_until "ssh -R" listening "$SSH_R"

# ---- measurements; each prints one number
iperf() {  # iperf PORT STREAMS: Gbit/s; the bytes go to $WORK/last_bytes
  local json
  json=$(iperf3 -c 127.0.0.1 -p "$1" -P "$2" -t "$SECONDS_PER_RUN" -J 2> /dev/null) || { echo 0; return; }
  python3 -c 'import json,sys; d=json.loads(sys.stdin.read())["end"]["sum_received"]
print(d["bytes"], file=open(sys.argv[1], "w")); print("%.2f" % (d["bits_per_second"] / 1e9))' \
    "$WORK/last_bytes" <<< "$json"
}
rtt() {  # rtt PORT SIZE PERCENTILE...: microseconds
  local out
  out=$(sockperf ping-pong --tcp -i 127.0.0.1 -p "$1" -m "$2" -t "$SECONDS_PER_RUN" --full-rtt 2>&1)
  shift 2
  local p
  for p in "$@"; do
    awk -v p="$p" '$0 ~ "percentile " p "\\.000 =" {print $NF}' <<< "$out" | head -n 1
  done
}
wrk_rate() {  # wrk_rate URL: requests per second with a new connection each
  wrk -t2 -c32 -d"${SECONDS_PER_RUN}s" -H "Host: bench.local" -H "Connection: close" "$1" 2> /dev/null |
    awk '/^Requests\/sec:/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
span() { printf '%s\n' "$@" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }
no_visitors() { [[ $(ask "visitors $1") == "ok 0" ]]; }
declare -A MED SPAN
record() {  # record KEY VALUE...: median and range of the runs
  local key=$1; shift
  MED[$key]=$(median "$@")
  SPAN[$key]=$(span "$@")
}
runs() {  # runs KEY command...: the command RUNS times
  local key=$1; shift
  local values=() i
  for ((i = 0; i < RUNS; i++)); do values+=("$("$@")"); done
  record "$key" "${values[@]}"
}

# profile TAG SECONDS: with BENCH_PERF, records the client and the service for that
# long in the background (DIR/client-TAG.data, DIR/service-TAG.data).
profile() {
  [[ -n $PERF_DIR ]] || return 0
  mkdir -p "$PERF_DIR"
  local who
  for who in client:$CLI_PID service:$SERVER_PID; do
    perf record -g -o "$PERF_DIR/${who%%:*}${1:+-$1}.data" -p "${who#*:}" -- sleep "$2" \
      > /dev/null 2>&1 &
  done
}
no_profiles() { ! pgrep -f "perf record -g -o $PERF_DIR" > /dev/null; }
wait_profiles() { [[ -z $PERF_DIR ]] || wait_until "the profiles" no_profiles; }

if part throughput; then
say "throughput ($RUNS runs of $SECONDS_PER_RUN s each)"
for streams in $STREAMS; do
  runs "direct$streams" iperf "$IPERF_PORT" "$streams"
  runs "socat$streams" iperf "$S1" "$streams"
  runs "ssh$streams" iperf "$SSH_R" "$streams"
  values=(); cli_cpu=(); node_cpu=()
  for ((i = 0; i < RUNS; i++)); do
    ((i == 0)) && profile "tput$streams" "$SECONDS_PER_RUN"
    c0=$(cpu_seconds "$CLI_PID"); n0=$(cpu_seconds "$SERVER_PID")
    values+=("$(iperf "$T_IPERF" "$streams")")
    c1=$(cpu_seconds "$CLI_PID"); n1=$(cpu_seconds "$SERVER_PID")
    gib=$(awk '{print $1 / 1073741824}' "$WORK/last_bytes")
    cli_cpu+=("$(cpu_per "$c0" "$c1" "$gib" %.2f)")
    node_cpu+=("$(cpu_per "$n0" "$n1" "$gib" %.2f)")
  done
  record "tunnel$streams" "${values[@]}"
  record "cpucli$streams" "${cli_cpu[@]}"
  record "cpunode$streams" "${node_cpu[@]}"
  wait_profiles
done
runs zip iperf "$T_ZIP" 1
runs enc iperf "$T_ENC" 1
fi

if part rtt; then
say "round trips"
# The three take turns run by run, so that a machine that drifts meanwhile moves
# them alike.
for size in 64 16384; do
  declare -A P50=() P99=()
  for ((i = 0; i < RUNS; i++)); do
    for where in direct socat tunnel; do
      port=$SOCKPERF_PORT
      [[ $where == socat ]] && port=$R1
      [[ $where == tunnel ]] && port=$T_RTT
      read -r a b < <(rtt "$port" "$size" 50 99 | paste -sd' ')
      P50[$where]+="$a "; P99[$where]+="$b "
    done
  done
  for where in direct socat tunnel; do
    # shellcheck disable=SC2086  # the runs' figures, one word each
    record "rtt50_${where}_$size" ${P50[$where]}
    # shellcheck disable=SC2086
    record "rtt99_${where}_$size" ${P99[$where]}
  done
done
fi

if part visitors; then
say "new visitors per second"
runs wrk_direct wrk_rate "http://127.0.0.1:$HTTPD_PORT/"
profile "" "$SECONDS_PER_RUN"
values=(); cli_cpu=(); node_cpu=()
for ((i = 0; i < RUNS; i++)); do
  c0=$(cpu_seconds "$CLI_PID"); n0=$(cpu_seconds "$SERVER_PID")
  rate=$(wrk_rate "http://127.0.0.1:$HTTP_PORT/")
  c1=$(cpu_seconds "$CLI_PID"); n1=$(cpu_seconds "$SERVER_PID")
  values+=("$rate")
  # CPU microseconds per visitor: steadier than the rate on a busy machine.
  visitors_e6=$(awk -v r="$rate" -v s="$SECONDS_PER_RUN" 'BEGIN {print r * s / 1e6}')
  cli_cpu+=("$(cpu_per "$c0" "$c1" "$visitors_e6" %.0f)")
  node_cpu+=("$(cpu_per "$n0" "$n1" "$visitors_e6" %.0f)")
done
record wrk_tunnel "${values[@]}"
record wrk_cpucli "${cli_cpu[@]}"
record wrk_cpunode "${node_cpu[@]}"
wait_profiles
fi

if part many; then
say "$VISITORS visitors at once"
idle=(); active=(); after=(); done_count=(); base=(); runs_line=()
for ((i = 0; i < RUNS; i++)); do
  out=$("$TOOLS" many "$T_ECHO" "$VISITORS" 65536 "$CLI_PID" || true)
  get() { awk -v k="$1" '$1 == k {print $2}' <<< "$out"; }
  b=$(get rss_before_kib)
  base+=("$b")
  idle+=("$(awk -v a="$b" -v c="$(get rss_idle_kib)" -v n="$VISITORS" 'BEGIN {printf "%.1f", (c - a) / n}')")
  active+=("$(awk -v a="$b" -v c="$(get rss_peak_kib)" -v n="$VISITORS" 'BEGIN {printf "%.1f", (c - a) / n}')")
  after+=("$(get rss_after_kib)")
  done_count+=("$(get completed)")
  runs_line+=("$(awk -v i="$((i + 1))" -v d="$(get completed)" -v n="$VISITORS" -v b="$b" \
    -v a="$(get rss_after_kib)" 'BEGIN {printf "  run %d: %d of %d completed; RSS before %d KiB, after %d KiB (%.2fx)", i, d, n, b, a, a / b}')")
  say "${runs_line[-1]# }"
  wait_until "the visitors to leave" no_visitors "$(row_field echo 1)"
done
# The first run shows what visitors cost a fresh client; later runs reuse what the
# allocator kept from it.
FIRST_IDLE=${idle[0]}; FIRST_ACTIVE=${active[0]}; FIRST_BASE=${base[0]}
record rss_base "${base[@]}"
record rss_idle "${idle[@]}"
record rss_active "${active[@]}"
record rss_after "${after[@]}"
record many_done "${done_count[@]}"
fi

if part udp; then
say "UDP"
for size in 64 1200; do
  for where in direct tunnel; do
    target=$UDP_SINK_PORT
    [[ $where == tunnel ]] && target=$T_UDP
    dps=(); mbs=(); loss=()
    for ((i = 0; i < RUNS; i++)); do
      out=$("$TOOLS" udp "$target" "$UDP_SINK_PORT" "$size" "$SECONDS_PER_RUN")
      dps+=("$(awk '$1 == "datagrams_per_s" {print $2}' <<< "$out")")
      mbs+=("$(awk '$1 == "mb_per_s" {print $2}' <<< "$out")")
      loss+=("$(awk '$1 == "loss" {printf "%.2f", $2 * 100}' <<< "$out")")
    done
    record "udp_dps_${where}_$size" "${dps[@]}"
    record "udp_mbs_${where}_$size" "${mbs[@]}"
    record "udp_loss_${where}_$size" "${loss[@]}"
  done
done
fi

# ---- the table
cell() { printf '%s (%s)' "${MED[$1]:--}" "${SPAN[$1]:--}"; }
ratio() {
  awk -v a="${MED[$1]:-0}" -v b="${MED[$2]:-0}" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'
}
printf '\nPortlyn relay on loopback, %s cores; median of %s runs of %s s (min-max)\n\n' \
  "$(nproc)" "$RUNS" "$SECONDS_PER_RUN"
if part throughput; then
printf '%-44s %-22s %-22s %-22s %-22s\n' "Throughput (Gbit/s)" "tunnel" "direct" "socat x2" "ssh -R"
for s in $STREAMS; do
  printf '%-44s %-22s %-22s %-22s %-22s\n' "  $s visitor(s)" "$(cell tunnel$s)" "$(cell direct$s)" \
    "$(cell socat$s)" "$(cell ssh$s)"
  printf '%-44s tunnel/socat %s, tunnel/ssh %s\n' "    ratios" "$(ratio tunnel$s socat$s)" \
    "$(ratio tunnel$s ssh$s)"
  printf '%-44s client %s, node %s\n' "    CPU seconds per GiB" "$(cell cpucli$s)" "$(cell cpunode$s)"
done
printf '%-44s %s; plain %s; ratio %s\n' "  compression on, 1 visitor" "$(cell zip)" "${MED[tunnel1]:--}" \
  "$(ratio zip tunnel1)"
printf '%-44s %s; plain %s; ratio %s\n' "  encryption on, 1 visitor" "$(cell enc)" "${MED[tunnel1]:--}" \
  "$(ratio enc tunnel1)"
fi
if part rtt; then
added() { awk -v a="${MED[$1]}" -v b="${MED[$2]}" 'BEGIN {printf "%.1f", a - b}'; }
printf '\n%-44s %-22s %-22s %-22s %s\n' "Round trip (us)" "tunnel" "direct" "socat x2" \
  "added: tunnel / socat x2"
for size in 64 16384; do
  for p in 50 99; do
    printf '%-44s %-22s %-22s %-22s %s / %s\n' "  $size B p$p" "$(cell rtt${p}_tunnel_$size)" \
      "$(cell rtt${p}_direct_$size)" "$(cell rtt${p}_socat_$size)" \
      "$(added rtt${p}_tunnel_$size rtt${p}_direct_$size)" \
      "$(added rtt${p}_socat_$size rtt${p}_direct_$size)"
  done
done
fi
if part visitors; then
printf '\n%-44s %-22s %-22s %s\n' "New visitors per second (wrk, close)" "tunnel" "direct" "ratio"
printf '%-44s %-22s %-22s %s\n' "  HTTP mapping" "$(cell wrk_tunnel)" "$(cell wrk_direct)" \
  "$(ratio wrk_tunnel wrk_direct)"
printf '%-44s client %s, node %s\n' "    CPU microseconds per visitor" "$(cell wrk_cpucli)" \
  "$(cell wrk_cpunode)"
fi
if part many; then
printf '\n%s visitors at once, 64 KiB each way\n' "$VISITORS"
printf '%-44s %s of %s\n' "  completed" "$(cell many_done)" "$VISITORS"
printf '%-44s first run %s; all runs %s\n' "  client RSS before (KiB)" "$FIRST_BASE" "$(cell rss_base)"
printf '%-44s first run %s; all runs %s\n' "  per idle visitor (KiB)" "$FIRST_IDLE" "$(cell rss_idle)"
printf '%-44s first run %s; all runs %s\n' "  per active visitor (KiB, peak)" "$FIRST_ACTIVE" \
  "$(cell rss_active)"
printf '%-44s %s\n' "  after they left (KiB)" "$(cell rss_after)"
printf '%s\n' "${runs_line[@]}"
fi
if part udp; then
printf '\n%-44s %-22s %-22s %-22s %-22s\n' "UDP (window of 512 datagrams)" "tunnel dgram/s" \
  "direct dgram/s" "tunnel MB/s" "loss % tunnel/direct"
for size in 64 1200; do
  printf '%-44s %-22s %-22s %-22s %s / %s\n' "  $size B" "$(cell udp_dps_tunnel_$size)" \
    "$(cell udp_dps_direct_$size)" "$(cell udp_mbs_tunnel_$size)" \
    "${MED[udp_loss_tunnel_$size]}" "${MED[udp_loss_direct_$size]}"
done
fi
