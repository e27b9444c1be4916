#!/usr/bin/env bash
# The README's run command: the reference service, a small local web site and the
# client, everything on loopback. The first run makes the service's data directory
# and a demo account; the client logs in and runs a TCP mapping to the web site.
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the desktop window then opens,
# logged in with the mapping running; without one portlyn-cli stays in the
# foreground: type its commands ("help", "list", "visitors 0", "stats 0", "quit").
# Ctrl-C stops everything.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
SERVER_BIN=$BUILD/server/portlyn-server
CLI_BIN=$BUILD/src/cli/portlyn-cli
GUI_BIN=$BUILD/src/gui/portlyn
# With a display the desktop window takes over once the client is set up.
GUI=0
[[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} && -x $GUI_BIN ]] && GUI=1
DEMO=$BUILD/demo
SERVICE=$DEMO/service
CLIENT=$DEMO/client
SITE=$DEMO/site
ACCOUNT=demo
MAPPING=demo-web
LINE=本地线路

SAY_PREFIX="portlyn demo"
WAIT_TRIES=200
CLI_FD=5
PIDS=()
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
[[ -x $SERVER_BIN && -x $CLI_BIN ]] || die "build first: $SERVER_BIN and $CLI_BIN are missing"
command -v python3 > /dev/null || die "python3 is needed for the demo web site"

# Whether nothing listens on 127.0.0.1:PORT (TCP) and it can be bound.
port_free() {
  python3 - "$1" << 'EOF' 2> /dev/null
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
EOF
}
# The preferred port when it is free, else one the system picks (within LOW-HIGH).
pick_port() {
  local preferred=$1 low=${2:-1024} high=${3:-65535} p
  if port_free "$preferred"; then echo "$preferred"; return; fi
  for _ in $(seq 1 200); do
    p=$((low + RANDOM % (high - low + 1)))
    if port_free "$p"; then echo "$p"; return; fi
  done
  die "no free port near $preferred"
}
after_cleanup() { say "stopped"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$DEMO" "$CLIENT" "$SITE"

# 1. The service: data directory and account on the first run, loopback ports on every run.
if [[ ! -f $SERVICE/portlyn-server.ini ]]; then
  rm -rf "$SERVICE"
  "$SERVER_BIN" init "$SERVICE" > /dev/null
  PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 16)
  (umask 077 && printf '%s\n' "$PASSWORD" > "$SERVICE/demo-account")
  printf '%s\n' "$PASSWORD" | "$SERVER_BIN" user add "$SERVICE" "$ACCOUNT" - > /dev/null
  say "made the service's data directory $SERVICE with the account \"$ACCOUNT\""
fi
PASSWORD=$(cat "$SERVICE/demo-account")
CONTROL_PORT=$(pick_port 6000)
LINK_PORT=$(pick_port 6001)
DATA_PORT=$(pick_port 6002)
HTTP_PORT=$(pick_port 8080)
configure_service "$SERVICE/portlyn-server.ini" "$CONTROL_PORT" "$LINK_PORT" "$DATA_PORT" "$HTTP_PORT"
"$SERVER_BIN" run "$SERVICE" > "$DEMO/service.log" 2>&1 &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
wait_until "the service" grep -q "running;" "$DEMO/service.log"
say "service running on 127.0.0.1 (control $CONTROL_PORT, node $LINK_PORT/$DATA_PORT, HTTP $HTTP_PORT); log: $DEMO/service.log"

# 2. The local service: a small web site.
if [[ ! -f $SITE/index.html ]]; then
  cat > "$SITE/index.html" << 'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>Portlyn demo</title></head>
<body><h1>Hello through Portlyn</h1>
<p>This page is served on 127.0.0.1 and reached through the relay node and the client.</p></body></html>
EOF
fi
SITE_PORT=$(pick_port 8000)
python3 -m http.server "$SITE_PORT" --bind 127.0.0.1 --directory "$SITE" > "$DEMO/site.log" 2>&1 &
PIDS+=("$!")
wait_until "the web site" bash -c "exec 3<>/dev/tcp/127.0.0.1/$SITE_PORT" 2> /dev/null
say "local web site on 127.0.0.1:$SITE_PORT (log: $DEMO/site.log)"

# 3. The client: logged in, the mapping added once, started, then handed to you.
OUT=$DEMO/client.out
: > "$OUT"
mapping_row() {  # the list row of the demo mapping, tab-separated
  ask list | tail -n +2 | awk -F'\t' -v name="$MAPPING" '$3 == name' | head -n 1
}
has_mapping() { [[ -n $(mapping_row) ]]; }
feed() {
  wait_until "the client" grep -q "^page login" "$OUT"
  local reply
  for _ in $(seq 1 50); do
    reply=$(ask "login $ACCOUNT $PASSWORD")
    [[ $reply == "ok sent" ]] && break
    sleep 0.2
  done
  wait_until "the login" grep -q "^page main" "$OUT"
  local row
  row=$(mapping_row)
  if [[ -z $row ]]; then
    local remote
    remote=$(pick_port 20080 10000 60000)
    reply=$(ask "add $MAPPING TCP 127.0.0.1 $SITE_PORT $remote $LINE")
    [[ $reply == "ok sent" ]] || say "adding the mapping: $reply"
    wait_until "the new mapping" has_mapping
    row=$(mapping_row)
  elif [[ $(cut -f5 <<< "$row") != "127.0.0.1:$SITE_PORT" ]]; then
    reply=$(ask "edit $(cut -f1 <<< "$row") port=$SITE_PORT")
    [[ $reply == "ok sent" || $reply == "ok unchanged" ]] || say "changing the mapping: $reply"
  fi
  # It starts by itself (automatic start); start it when it does not.
  local tries=0 address=""
  while ((tries < 20)); do
    grep -q "映射启动成功" "$OUT" && sleep 0.5 || sleep 1
    row=$(mapping_row)
    address=$(cut -f9 <<< "$row")
    [[ -n $address ]] && break
    if ((tries == 5)) && [[ $(cut -f8 <<< "$row") == "待启动" ]]; then
      ask "start $(cut -f1 <<< "$row")" > /dev/null
    fi
    tries=$((tries + 1))
  done
  [[ -n $address ]] || { say "the mapping did not start; see $OUT and $CLIENT/logs"; return; }
  local n
  n=$(cut -f1 <<< "$row")
  {
    printf '\n'
    say "visitors reach the web site through the node at $address:"
    printf '\n    curl http://%s/\n\n' "$address"
    say "client commands: help, list, visitors $n, stats $n, kick $n ID, kickall $n, quit"
    say "Ctrl-C stops the client, the service and the web site"
  } >&2
  if ((GUI)); then
    # The desktop client logs in by itself with the remembered login and starts the
    # mapping again.
    ask "set 登录信息 自动登录 真" > /dev/null
    printf 'quit\n' >&5
    return
  fi
  # From here on, what you type goes to the client.
  exec cat >&5
}

CLI_ARGS=(--run-dir "$CLIENT" --server "127.0.0.1:$CONTROL_PORT"
          --control-key "$SERVICE/control_public.pem" --node-key "$SERVICE/node_public.pem"
          --probe "127.0.0.1:$CONTROL_PORT" --yes)
FIFO=$DEMO/client.in
rm -f "$FIFO"
mkfifo "$FIFO"
# The feeder types the first commands, then passes on this terminal's input; it is
# started with an explicit input because background jobs otherwise read nothing.
exec 4<&0
feed 0<&4 5> "$FIFO" &
PIDS+=("$!")
set +e
"$CLI_BIN" "${CLI_ARGS[@]}" < "$FIFO" > >(tee -a "$OUT") 2>&1 &
CLI_PID=$!
wait "$CLI_PID"
status=$?
set -e
if ((GUI)) && ((status == 0)); then
  say "opening the desktop window; closing it stops the demo"
  "$GUI_BIN" "${CLI_ARGS[@]:0:${#CLI_ARGS[@]}-1}" &
  CLI_PID=$!
  set +e
  wait "$CLI_PID"
  status=$?
  set -e
fi
exit "$status"
