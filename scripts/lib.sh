# Shell helpers of the scripts that run the service and the client together
# (demo.sh, bench_relay.sh). Sourced, not run. The sourcing script sets:
#   SAY_PREFIX   the prefix of its messages ("portlyn demo", "bench")
#   OUT          the client's output file (ask, answer_after)
#   CLI_FD       the descriptor of the client's input (ask)
#   PIDS         an array of background processes to stop at exit; CLI_PID the client
# and may define on_die (more to print before exiting) and after_cleanup.

say() { printf '%s: %s\n' "$SAY_PREFIX" "$*" >&2; }
die() {
  say "$*"
  if declare -F on_die > /dev/null; then on_die; fi
  exit 1
}

# Polls a command until it succeeds or WAIT_TRIES tenths of a second have passed.
wait_until() {
  local what=$1; shift
  for _ in $(seq 1 "${WAIT_TRIES:-300}"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  die "gave up waiting for $what"
}

# Whether something accepts TCP connections on 127.0.0.1:PORT.
listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

# Stops the client first (so it logs out while the service still runs), then the
# other background processes.
cleanup() {
  trap - EXIT INT TERM
  if [[ -n ${CLI_PID:-} ]] && kill -0 "$CLI_PID" 2> /dev/null; then
    kill -TERM "$CLI_PID" 2> /dev/null || true
    for _ in $(seq 1 50); do kill -0 "$CLI_PID" 2> /dev/null || break; sleep 0.1; done
  fi
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  if declare -F after_cleanup > /dev/null; then after_cleanup; fi
}

# The first ok/error line after line N of the client's output, with its rows.
answer_after() {
  local from=$1 found at n=0
  found=$(tail -n +$((from + 1)) "$OUT" | grep -n -m1 -E '^(ok|error)( |$)') || return 1
  at=${found%%:*}
  [[ ${found#*:} =~ ^ok\ ([0-9]+)$ ]] && n=${BASH_REMATCH[1]}
  tail -n +$((from + at)) "$OUT" | head -n $((n + 1))
}
# Sends a command on the client's input and waits for its answer.
ask() {
  local before
  before=$(wc -l < "$OUT")
  printf '%s\n' "$1" >&"$CLI_FD"
  wait_until "an answer to ${1%% *}" answer_after "$before" > /dev/null
  answer_after "$before"
}

# Points a service data directory's settings at loopback: the four listening
# addresses, the public host and bind address, the HTTP line's one port (the node's
# HTTP port); LINE_EXTRA, when given, is appended to every line's section.
#   configure_service INI CONTROL_PORT LINK_PORT DATA_PORT HTTP_PORT [LINE_EXTRA]
configure_service() {
  python3 - "$@" << 'EOF'
import re, sys
path, control, link, data, http = sys.argv[1:6]
extra = sys.argv[6] if len(sys.argv) > 6 else ""
text = open(path, encoding="utf-8").read()
subs = {"listen": f"127.0.0.1:{control}", "link_listen": f"127.0.0.1:{link}",
        "data_listen": f"127.0.0.1:{data}", "http_listen": f"127.0.0.1:{http}",
        "public_host": "127.0.0.1", "public_bind": "127.0.0.1"}
for key, value in subs.items():
    text = re.sub(rf"(?m)^{key} = .*$", f"{key} = {value}", text)
out = []
for part in re.split(r"(?m)^(?=\[)", text):
    if part.startswith("[line."):
        if re.search(r"(?m)^protocol = HTTP$", part):
            part = re.sub(r"(?m)^open_ports = .*$", f"open_ports = {http}-{http}", part)
        if extra:
            part = part.rstrip("\n") + "\n" + extra + "\n\n"
    out.append(part)
open(path, "w", encoding="utf-8").write("".join(out))
EOF
}
