#!/usr/bin/env bash
# A private PostgreSQL cluster for the apply side's target: its own data directory, a free port on
# 127.0.0.1, the orafce extension and our compat objects. Nothing here touches a system cluster.
#
#   tools/pg_cluster.sh start DIR    create (first time) and start; prints the connection string
#   tools/pg_cluster.sh stop DIR     stop it (fast shutdown, then immediate); safe to repeat
#   tools/pg_cluster.sh status DIR   prints the connection string and exits 0 while it runs
#   tools/pg_cluster.sh destroy DIR  stop it and remove its data (the next start begins afresh)
#
# The database is "tessmark", its login role "tessmark" (a superuser, trust authentication on the
# loopback address only). The connection string is the apply engine's tns value:
#   pg:host=127.0.0.1 port=NNNN dbname=tessmark
# Run as root, the server runs as user postgres (PostgreSQL refuses root); its data directory is
# DIR/data when postgres can write DIR, else a folder under /tmp that DIR/cluster.env names.
set -euo pipefail

usage() { echo "usage: $0 start|stop|status|destroy DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
compat_sql="$here/../oci/compat.sql"

pg_bin() {
  local b
  b=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
  [ -n "$b" ] && [ -x "$b/initdb" ] || { echo "pg_cluster: PostgreSQL server binaries not found (tools/setup.sh installs them)" >&2; exit 1; }
  echo "$b"
}

as_server=()
if [ "$(id -u)" -eq 0 ]; then as_server=(runuser -u postgres --); fi
run() { "${as_server[@]}" "$@"; }

env_file() { echo "$dir/cluster.env"; }

load_env() {
  [ -f "$(env_file)" ] || return 1
  # shellcheck disable=SC1090
  . "$(env_file)"
}

conninfo() { echo "pg:host=127.0.0.1 port=$PGPORT dbname=tessmark"; }

is_running() { [ -n "${PGDATA:-}" ] && run "$PGBIN/pg_ctl" -D "$PGDATA" status >/dev/null 2>&1; }

port_in_use() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q . ; }

start() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if load_env && is_running; then conninfo; return 0; fi
  local bin; bin=$(pg_bin)
  if [ ! -f "$(env_file)" ]; then
    local data="$dir/data"
    if [ ${#as_server[@]} -gt 0 ]; then
      if ! runuser -u postgres -- test -w "$dir" 2>/dev/null; then
        chown postgres "$dir" 2>/dev/null || true
      fi
      if ! runuser -u postgres -- test -w "$dir" 2>/dev/null; then
        data=$(mktemp -d /tmp/tsm-pg.XXXXXX)
        chown postgres "$data"
        data="$data/data"
      fi
    fi
    run "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    printf 'PGBIN=%q\nPGDATA=%q\nPGPORT=\n' "$bin" "$data" >"$(env_file)"
  fi
  load_env
  local sock="$PGDATA"
  local tries=0 port
  while :; do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    port_in_use "$port" && continue
    if run "$PGBIN/pg_ctl" -D "$PGDATA" -l "$PGDATA/server.log" -w -t 30 \
         -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=60 -c max_prepared_transactions=0" start >/dev/null 2>&1; then
      break
    fi
    tries=$((tries + 1))
    if [ $tries -ge 5 ]; then tail -n 20 "$PGDATA/server.log" >&2; echo "pg_cluster: could not start" >&2; exit 1; fi
  done
  sed -i "s/^PGPORT=.*/PGPORT=$port/" "$(env_file)"
  PGPORT=$port
  local psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres)
  if ! "${psql[@]}" -d postgres -tAc "select 1 from pg_database where datname = 'tessmark'" | grep -q 1; then
    "${psql[@]}" -d postgres -c "create role tessmark login superuser" \
      -c "create database tessmark owner tessmark" >/dev/null
    "${psql[@]}" -d tessmark -c "create extension orafce" >/dev/null
    "${psql[@]}" -d tessmark -f "$compat_sql" >/dev/null
  fi
  conninfo
}

stop() {
  load_env || return 0
  [ -n "${PGDATA:-}" ] && [ -d "$PGDATA" ] || return 0
  if is_running; then
    run "$PGBIN/pg_ctl" -D "$PGDATA" -m fast -w -t 20 stop >/dev/null 2>&1 \
      || run "$PGBIN/pg_ctl" -D "$PGDATA" -m immediate -w -t 20 stop >/dev/null 2>&1 || true
  fi
  if is_running; then echo "pg_cluster: the server in $PGDATA did not stop" >&2; exit 1; fi
}

destroy() {
  stop
  load_env || return 0
  if [ -n "${PGDATA:-}" ] && [ -d "$PGDATA" ]; then
    rm -rf "$PGDATA"
    # A data directory of its own under /tmp goes with its folder.
    case $PGDATA in /tmp/tsm-pg.*/data) rmdir "$(dirname "$PGDATA")" 2>/dev/null || true ;; esac
  fi
  rm -f "$(env_file)" "$dir/initdb.log"
}

case $action in
  start) start ;;
  stop) stop ;;
  destroy) destroy ;;
  status)
    if load_env && is_running; then conninfo; else echo "not running"; exit 3; fi ;;
  *) usage ;;
esac
