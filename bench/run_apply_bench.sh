#!/usr/bin/env bash
# Apply throughput on a PostgreSQL target: `tessmark apply --target` against a hand-written raw
# libpq replay of the same PLOG (bench/apply_replay_libpq), each on a database of its own in one
# private cluster that the script starts and destroys (also when the run fails).
#
#   bench/run_apply_bench.sh [--statement-log] [--perf | --strace] [ROW_CHANGES] [BUILD_DIR]
#
# ROW_CHANGES (default 1000000) committed row changes at least; BUILD_DIR (default build-bench)
# is configured as a Release build without tests when it does not exist yet, and built. The files
# go to a fresh folder under ${TMPDIR:-/tmp}, removed at the end (BENCH_KEEP=1 keeps it; the
# cluster is destroyed in any case).
#
# Steps:
#   1. tessmark-redo-writer --workload rows --fit-types (no rollbacks: every transaction
#      commits), sized from the bytes of redo per row change; `tessmark dict-import`, then
#      `tessmark mine` into one PLOG.
#   2. Two targets (role, database, schema app), each prepared by `tessmark target-init`.
#   3. `tessmark apply --target` on the first: wall time, rows/s of its summary line, CPU of the
#      tessmark process (/usr/bin/time) and of the server processes (the postmaster's children
#      and the children it reaped, from /proc, before and after).
#   4. apply_replay_libpq on the second: one session, one transaction per source transaction,
#      each distinct statement prepared once, PQexecPrepared per row; no bookkeeping. The same
#      figures.
#   5. `tessmark apply --threaded` on 2 and on 4 sessions, each on a target of its own: the same
#      figures.
#   6. Every target must hold the same rows (every table of schema app, row count and hash of its
#      rows in order) and every run must have applied the same number of rows.
# The goals: tessmark apply at 70% of the replay's rows/s or better; threaded on 2 sessions at
# 1.5 times the serial rows/s.
#
# --statement-log turns on log_statement=all for the first target's database and prints what
# tessmark apply sent, by kind, per committed transaction (the timing is then not a benchmark
# figure: every statement is written to the server log). --perf records tessmark apply with
# `perf record -g` and prints where its CPU time goes, by library and by function; --strace counts
# the system calls of both clients (sendto per row is a round trip to the server).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
statement_log=0
perf=0
while [ $# -gt 0 ]; do
  case $1 in
    --statement-log) statement_log=1; shift ;;
    --perf) perf=1; shift ;;
    --strace) perf=2; shift ;;
    *) break ;;
  esac
done

rows=${1:-1000000}
build=${2:-build-bench}
# Bytes of redo per committed row change of `--workload rows --fit-types` (measured: about 523 at
# 1 and 8 MiB); the log is sized with some room and made again, larger, if it falls short.
bytes_per_change=550

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" >/dev/null
build=$(cd "$build" && pwd)
[ -x "$build/bin/apply_replay_libpq" ] || { echo "apply_replay_libpq is not built (libpq missing?)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tsm-apply-bench.XXXXXX")
cleanup() {
  tools/pg_cluster.sh destroy "$work/pg" >/dev/null 2>&1 || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tessmark() { perl -Mblib="$build" perl/bin/tessmark --config perl/tessmark.conf.sample "$@"; }
profiler=() replayer=()
if [ $perf = 1 ]; then profiler=(perf record -q -g -o "$work/engine.perf" --); fi
if [ $perf = 2 ]; then
  profiler=(strace -f -c -o "$work/engine.strace" -e trace=sendto,recvfrom,poll,read,write --)
  replayer=(strace -f -c -o "$work/libpq.strace" -e trace=sendto,recvfrom,poll,read,write --)
fi

# ---- 1. The workload ---------------------------------------------------------------------------
size_mb=$(( (rows * bytes_per_change + 1048575) / 1048576 ))
for attempt in 1 2 3; do
  rm -rf "$work/logs"; mkdir "$work/logs"
  out=$("$build/bin/tessmark-redo-writer" --workload rows --fit-types --size-mb "$size_mb" --seed 11 \
          --out "$work/logs/redo_1_1.log" --dictionary-json "$work/dict.json" 2>/dev/null)
  made=$(sed -n 's/.*row changes \([0-9]*\).*/\1/p' <<<"$out")
  [ -n "$made" ] || { echo "no count of row changes from the writer: $out" >&2; exit 1; }
  [ "$made" -ge "$rows" ] && break
  [ "$attempt" -lt 3 ] || { echo "the writer made $made row changes, fewer than $rows" >&2; exit 1; }
  size_mb=$(( size_mb * rows / made + 1 ))
done
echo "workload: $out (redo log of $size_mb MiB)"
tessmark dict-import --db "$work/mirror.db" "$work/dict.json" >/dev/null
tessmark mine --plog "$work/mined.plog" --dict-db "$work/mirror.db" "$work"/logs/* >"$work/mine.out"
echo "PLOG: $(stat -c %s "$work/mined.plog") bytes"

# ---- 2. The targets ----------------------------------------------------------------------------
tns=$(tools/pg_cluster.sh start "$work/pg")
# shellcheck disable=SC1091
. "$work/pg/cluster.env"
psql_as() { local db=$1; shift; "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PGPORT" -U tessmark -d "$db" "$@"; }
# The settings the compat objects make are not copied with a database made from their template.
settings=$(perl -0ne 'print $1 if /^(do \$\$ begin\n.*?^end \$\$;)/ms' oci/compat.sql)
[ -n "$settings" ] || { echo "no settings block in oci/compat.sql" >&2; exit 1; }
for t in engine libpq thr2 thr4; do
  psql_as postgres -c "create role $t login" -c "create database db_$t owner $t template tessmark" >/dev/null
  psql_as "db_$t" -c "create schema $t authorization $t" -c "create schema app authorization $t" -c "$settings" >/dev/null
  tessmark target-init --target "$t@pg:host=127.0.0.1 port=$PGPORT dbname=db_$t" --db "$work/mirror.db" >/dev/null
  # The keys a DBA gives the replicated tables (the dictionary mirror does not carry constraints):
  # the workload's supplemental key columns, and EVENT_ID for the table without them. Without
  # them every update and delete reads its whole table on both sides.
  psql_as "db_$t" -c "alter table app.customers add primary key (id)" -c "alter table app.products add primary key (id)" \
      -c "alter table app.documents add primary key (id)" -c "alter table app.order_lines add primary key (order_id, line_no)" \
      -c "create index on app.events (event_id)" >/dev/null
done
if [ $statement_log = 1 ]; then psql_as postgres -c "alter database db_engine set log_statement = 'all'" >/dev/null; fi
echo "cluster: $tns"

# CPU seconds of the server: the postmaster's own, the children it reaped, and the live ones.
ticks=$(getconf CLK_TCK)
server_ticks() {
  local pm; pm=$(head -n1 "$PGDATA/postmaster.pid")
  # Fields after the command: 12 utime, 13 stime, 14 cutime, 15 cstime (stat fields 14 to 17).
  local total; total=$(sed 's/^.*) //' "/proc/$pm/stat" | awk '{print $12 + $13 + $14 + $15}')
  local p
  for p in $(cat "/proc/$pm/task/$pm/children"); do
    [ -r "/proc/$p/stat" ] || continue
    total=$(( total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}' || echo 0) ))
  done
  echo "$total"
}

# Runs a command with the figures into $work/$1.*: its output, /usr/bin/time's wall and CPU, and
# the server's CPU ticks over the run.
measure() {
  local name=$1; shift
  local s0 s1
  s0=$(server_ticks)
  /usr/bin/time -f '%e %U %S' -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" \
    || { cat "$work/$name.out" "$work/$name.err" >&2; echo "$name failed" >&2; exit 1; }
  sleep 1  # the sessions' backends end and are reaped
  s1=$(server_ticks)
  echo $(( s1 - s0 )) >"$work/$name.server"
}

# ---- 3. tessmark apply -------------------------------------------------------------------------
measure engine "${profiler[@]}" perl -Mblib="$build" perl/bin/tessmark --config perl/tessmark.conf.sample apply \
  --target "engine@pg:host=127.0.0.1 port=$PGPORT dbname=db_engine" --db "$work/mirror.db" "$work/mined.plog"
engine_line=$(grep -m1 '^apply: [0-9]* rows applied' "$work/engine.out") \
  || { cat "$work/engine.out" >&2; echo "no summary line from tessmark apply" >&2; exit 1; }
engine_rows=$(sed 's/^apply: \([0-9]*\) rows applied.*/\1/' <<<"$engine_line")
engine_rate=$(sed 's/.* \([0-9]*\) rows\/s$/\1/' <<<"$engine_line")
if [ -s "$work/engine.err" ]; then echo "tessmark apply warned:" >&2; cat "$work/engine.err" >&2; fi

# ---- 4. The libpq replay -----------------------------------------------------------------------
measure libpq "${replayer[@]}" "$build/bin/apply_replay_libpq" --target "libpq@pg:host=127.0.0.1 port=$PGPORT dbname=db_libpq" \
  "$work/mined.plog"
libpq_line=$(grep -m1 '^replay: [0-9]* rows applied' "$work/libpq.out") \
  || { cat "$work/libpq.out" >&2; echo "no summary line from the replay" >&2; exit 1; }
libpq_rows=$(sed 's/^replay: \([0-9]*\) rows applied.*/\1/' <<<"$libpq_line")
libpq_rate=$(sed 's/.*, \([0-9]*\) rows\/s,.*/\1/' <<<"$libpq_line")

# ---- 5. tessmark apply, threaded -----------------------------------------------------------------
declare -A thr_rate thr_rows
for n in 2 4; do
  measure "thr$n" perl -Mblib="$build" perl/bin/tessmark --config perl/tessmark.conf.sample apply --threaded --sessions "$n" \
    --target "thr$n@pg:host=127.0.0.1 port=$PGPORT dbname=db_thr$n" --db "$work/mirror.db" "$work/mined.plog"
  line=$(grep -m1 '^apply: [0-9]* rows applied' "$work/thr$n.out") \
    || { cat "$work/thr$n.out" >&2; echo "no summary line from tessmark apply --threaded" >&2; exit 1; }
  thr_rows[$n]=$(sed 's/^apply: \([0-9]*\) rows applied.*/\1/' <<<"$line")
  thr_rate[$n]=$(sed 's/.* \([0-9]*\) rows\/s$/\1/' <<<"$line")
done

# ---- 6. The same rows in all ---------------------------------------------------------------------
table_hashes() {
  local db=$1 t
  for t in $(psql_as "$db" -tAc "select table_name from information_schema.tables where table_schema = 'app' order by 1"); do
    printf '%s ' "$t"
    psql_as "$db" -tAc "select count(*) || ' ' || coalesce(md5(string_agg(x::text, E'\n' order by x::text)), '-') from app.\"$t\" x"
  done
}
table_hashes db_engine >"$work/engine.tables"
table_hashes db_libpq >"$work/libpq.tables"
if ! cmp -s "$work/engine.tables" "$work/libpq.tables"; then
  diff "$work/engine.tables" "$work/libpq.tables" >&2 || true
  echo "FAILED: the two targets hold different rows" >&2
  exit 1
fi
if [ "$engine_rows" != "$libpq_rows" ]; then
  echo "FAILED: tessmark apply applied $engine_rows rows, the replay $libpq_rows" >&2
  exit 1
fi
for n in 2 4; do
  table_hashes "db_thr$n" >"$work/thr$n.tables"
  if ! cmp -s "$work/engine.tables" "$work/thr$n.tables"; then
    diff "$work/engine.tables" "$work/thr$n.tables" >&2 || true
    echo "FAILED: the threaded apply on $n sessions left other rows" >&2
    exit 1
  fi
  [ "${thr_rows[$n]}" = "$engine_rows" ] || { echo "FAILED: threaded on $n sessions applied ${thr_rows[$n]} rows" >&2; exit 1; }
done
echo "targets: equal, $(wc -l <"$work/engine.tables") tables, $(awk '{s += $2} END {print s}' "$work/engine.tables") rows"

# ---- The figures -------------------------------------------------------------------------------
echo
echo "$engine_line"
grep '^replay:' "$work/libpq.out"
echo
row() {  # name rate
  local name=$1 rate=$2 wall user sys server
  read -r wall user sys <"$work/$name.time"
  server=$(awk -v t="$(cat "$work/$name.server")" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}')
  awk -v n="$3" -v r="$rate" -v w="$wall" -v u="$user" -v s="$sys" -v sv="$server" -v rows="$engine_rows" \
    'BEGIN {printf "%-16s %10d %10.0f %9.2f %11.2f %11.2f %13.1f\n", n, r, rows / w, w, u + s, sv, 1e6 * (u + s + sv) / rows}'
}
printf '%-16s %10s %10s %9s %11s %11s %13s\n' "" "rows/s" "rows/s" "wall s" "client CPU" "server CPU" "CPU us/row"
printf '%-16s %10s %10s %9s %11s %11s %13s\n' "" "(own)" "(wall)" "" "s" "s" "(both)"
row engine "$engine_rate" "tessmark apply"
row thr2 "${thr_rate[2]}" "threaded, 2"
row thr4 "${thr_rate[4]}" "threaded, 4"
row libpq "$libpq_rate" "libpq replay"
awk -v e="$engine_rate" -v l="$libpq_rate" 'BEGIN {
  printf "\nratio: tessmark apply at %.1f%% of the libpq replay'"'"'s rows/s (goal 70%%): %s\n", 100 * e / l, (e >= 0.7 * l ? "met" : "NOT met") }'
awk -v e="$engine_rate" -v t2="${thr_rate[2]}" -v t4="${thr_rate[4]}" 'BEGIN {
  printf "threaded: %.2f times the serial rows/s on 2 sessions (goal 1.5): %s; %.2f times on 4\n", t2 / e, (t2 >= 1.5 * e ? "met" : "NOT met"), t4 / e }'

if [ $statement_log = 1 ]; then
  echo
  echo "statements tessmark apply sent to db_engine, by kind (server log, log_statement=all):"
  commits=$(sed -n 's/^apply: \([0-9]*\) transactions committed.*/\1/p' "$work/engine.out")
  COMMITS=$commits perl -ne '
    next unless /LOG:  (?:statement|execute [^:]*): (.*)/;
    my $s = $1;
    my $k = $s =~ /^\s*SAVEPOINT tsm_base/i ? "savepoint (the session layer)"
          : $s =~ /^\s*SAVEPOINT/i ? "savepoint (the engine)"
          : $s =~ /^\s*RELEASE/i ? "release savepoint"
          : $s =~ /^\s*ROLLBACK TO/i ? "rollback to savepoint"
          : $s =~ /set_config\(.tsm\.transaction_name|transaction_name/i ? "transaction name"
          : $s =~ /^\s*BEGIN/i ? "begin"
          : $s =~ /^\s*COMMIT/i ? "commit"
          : $s =~ /^\s*(insert|update|delete)\s.*\btsmkapply\b/i ? "progress row"
          : $s =~ /\btsmk\w*stat/i ? "statistics"
          : $s =~ /^\s*insert\s+into\s+"?app"?\./i ? "row: insert"
          : $s =~ /^\s*update\s+"?app"?\./i ? "row: update"
          : $s =~ /^\s*delete\s+from\s+"?app"?\./i ? "row: delete"
          : $s =~ /^\s*(select|with)\b/i ? "query"
          : "other: " . substr($s, 0, 60);
    $n{$k}++;
    END { printf "  %-40s %9d %8.2f per transaction\n", $_, $n{$_}, $n{$_} / ($ENV{COMMITS} || 1) for sort { $n{$b} <=> $n{$a} } keys %n }
  ' "$PGDATA/server.log"
  cp "$PGDATA/server.log" "$work/server.log"
fi

if [ $perf = 1 ]; then
  echo
  echo "where tessmark apply's CPU time goes (perf, self time):"
  perf report -q -i "$work/engine.perf" --no-children -g none --sort dso 2>/dev/null | grep -v '^$' | head -n 8
  echo
  perf report -q -i "$work/engine.perf" --no-children -g none --sort dso,symbol 2>/dev/null | grep -v '^$' |
    cut -c1-110 | sed 's/ *$//' | head -n 30
fi
if [ $perf = 2 ]; then
  for name in engine libpq; do
    echo
    echo "system calls of the $name client (strace -c -f):"
    grep -E '^ *[0-9.]+ ' "$work/$name.strace" | awk '{printf "  %-10s %10d calls, %.2f per row\n", $NF, $4, $4 / '"$engine_rows"'}'
  done
fi
