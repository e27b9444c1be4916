#!/usr/bin/env bash
# A throw-away PostgreSQL server for tests and benchmarks, from Debian's
# postgresql package: initdb into a fresh temporary directory, listening only on
# a Unix socket inside it, run as the package's postgres user when started by
# root (PostgreSQL refuses to run as root).
#   scripts/pg_cluster.sh start STATE_DIR   start one; STATE_DIR/socket_dir names
#                                           its socket directory (printed too)
#   scripts/pg_cluster.sh stop STATE_DIR    stop it and remove its files
# Connect with "host=$(cat STATE_DIR/socket_dir) user=postgres dbname=postgres".
# Exit status 77 when the server programs are not installed.
set -euo pipefail
verb=${1:-}
state=${2:-}
[[ -n $verb && -n $state ]] || { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }

bin=""
for d in /usr/lib/postgresql/*/bin; do
  [[ -x $d/initdb && -x $d/pg_ctl ]] && bin=$d
done

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case $verb in
  start)
    if [[ -z $bin ]]; then
      echo "pg_cluster: the PostgreSQL server is not installed (Debian package postgresql)" >&2
      exit 77
    fi
    if [[ -f $state/socket_dir ]]; then "$0" stop "$state" || true; fi
    mkdir -p "$state"
    root=$(mktemp -d /tmp/portlyn-pg-XXXXXX)
    if [[ $(id -u) -eq 0 ]]; then chown postgres: "$root"; fi
    chmod 0700 "$root"
    as_owner "$bin/initdb" -D "$root/data" -U postgres --auth=trust --encoding=UTF8 \
      --locale=C.UTF-8 -N > "$root/initdb.log" 2>&1 || { cat "$root/initdb.log" >&2; exit 1; }
    # Nothing listens on TCP; the data never needs to survive a crash.
    as_owner "$bin/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 start \
      -o "-c listen_addresses='' -c unix_socket_directories='$root' -c fsync=off \
          -c synchronous_commit=off -c full_page_writes=off -c max_connections=400 \
          -c shared_buffers=32MB" > /dev/null || { cat "$root/server.log" >&2; exit 1; }
    # The socket directory must be reachable by the tests' own user.
    chmod 0755 "$root"
    echo "$root" > "$state/socket_dir"
    echo "$bin" > "$state/bin_dir"
    echo "$root"
    ;;
  stop)
    [[ -f $state/socket_dir ]] || exit 0
    root=$(cat "$state/socket_dir")
    bin=$(cat "$state/bin_dir" 2>/dev/null || echo "$bin")
    as_owner "$bin/pg_ctl" -D "$root/data" -m immediate -w -t 60 stop > /dev/null 2>&1 || true
    rm -rf "$root"
    rm -f "$state/socket_dir" "$state/bin_dir"
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
