#!/usr/bin/env bash
# The main job, as far as the system goes today: builds the system, runs the reference host's
# self-check, then mines a workload made by the fixture writer: its dictionary rows go into the
# SQLite mirror, its redo logs (one or more redo threads; each log's thread and sequence are read
# from its redo header) are mined into one PLOG file with `tessmark mine`, which prints its
# summary; the PLOG is checked by every rule of its format and its first changes are printed
# with the dump tool. Two real archived logs of a 23ai database are mined with their pluggable
# database's dictionary, when they are present beside the project. Then a two-thread workload is
# mined in two runs: the first stops at an SCN,
# the second resumes from the restart state file. Last, a larger generated workload is mined with
# its progress and summary.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
tools/setup.sh "$build"
tessmark() { perl -Mblib="$build" perl/bin/tessmark --config perl/tessmark.conf.sample "$@"; }
tessmark selfcheck

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The workload: the writer's scenario and how many redo threads it writes (one log each): row
# changes of interleaved transactions on two threads. The one-thread scenario of transaction
# control records alone is the line below it.
workload=(--scenario rows --threads 2)
# workload=(--scenario transactions --sequence 7)

echo
echo "== Mining the fixture writer's workload: ${workload[*]}"
mkdir "$work/logs"
"$build/bin/tessmark-redo-writer" "${workload[@]}" --out "$work/logs/redo.log" \
    --expected "$work/expected.json" --dictionary-json "$work/dictionary.json"
tessmark dict-import --db "$work/mirror.db" "$work/dictionary.json" >/dev/null
tessmark mine --plog "$work/mined_1.plog" --loop-prevention 1 --dict-db "$work/mirror.db" "$work"/logs/*
"$build/bin/tessmark-plog-dump" --check "$work/mined_1.plog"

# The first row changes when there are any, else the start of the file.
"$build/bin/tessmark-plog-dump" "$work/mined_1.plog" >"$work/mined_1.txt"
first=$(grep -n -m1 -E '^Entry: .*/(insert|update|delete)$' "$work/mined_1.txt" | cut -d: -f1 || true)
echo
if [ -n "$first" ]; then
  echo "== The first row changes in the PLOG (from line $first of its dump)"
else
  echo "== The start of the PLOG (it holds no row changes)"
fi
start=${first:-1}
sed -n "${start},$((start + 39))p" "$work/mined_1.txt"

# Real logs of a 23ai multitenant database, beside the project when present: its pluggable
# database's dictionary snapshot goes into a mirror, and the two archived logs are mined.
real=../shared/realdata/oracle-free-23
if [ -r "$real/dictionary-snapshot-scn-2266634.json" ]; then
  echo
  echo "== Mining two real archived logs of a 23ai database (its pluggable database FREEPDB1)"
  tessmark dict-import --db "$work/real.db" "$real/dictionary-snapshot-scn-2266634.json" >/dev/null
  tessmark mine --plog "$work/real.plog" --dict-db "$work/real.db" "$real"/arch1_15_*.dbf "$real"/arch1_16_*.dbf
  "$build/bin/tessmark-plog-dump" "$work/real.plog" | grep -B1 -A16 'LCR data/insert' | head -20
fi

echo
echo "== Redo logs in, rows in PostgreSQL out: an 8 MiB workload on two redo threads, mined and applied"
# A private PostgreSQL cluster on the loopback address, destroyed when the job ends however it ends.
mkdir "$work/e2e"
trap 'tools/pg_cluster.sh destroy "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
tns=$(tools/pg_cluster.sh start "$work/pg")
port=${tns##*port=}; port=${port%% *}
target="tessmark@$tns"
# The workload: values that fit their columns, rollbacks and rollbacks to a savepoint, long
# transactions across log switches on two redo threads.
"$build/bin/tessmark-redo-writer" --workload rows --fit-types --threads 2 --size-mb 8 --log-mb 2 --rollbacks \
    --long-changes 60 --seed 11 --out "$work/e2e/arch_%t_%s.log" --expected "$work/e2e/expected.json" \
    --initial-rows "$work/e2e/initial.json" --dictionary-json "$work/e2e/dictionary.json"
tessmark dict-import --db "$work/e2e/mirror.db" "$work/e2e/dictionary.json" >/dev/null
echo "-- tessmark mine"
tessmark mine --plog "$work/e2e/mined.plog" --dict-db "$work/e2e/mirror.db" "$work"/e2e/arch_*.log
# The replicated tables live in schema APP on the target, as on the source. A second database,
# made from the first while it holds only the stand-in's objects (their settings are per
# database), is the threaded apply's target.
settings=$(perl -0ne 'print $1 if /^(do \$\$ begin\n.*?^end \$\$;)/ms' oci/compat.sql)
perl -MDBI -e 'my $d = DBI->connect("dbi:Pg:host=127.0.0.1;port=$ARGV[0];dbname=postgres", "tessmark", "",
                                    { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
               $d->do("create database threaded template tessmark");
               $d = DBI->connect("dbi:Pg:host=127.0.0.1;port=$ARGV[0];dbname=tessmark", "tessmark", "",
                                 { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
               $d->do("create schema app");
               $d = DBI->connect("dbi:Pg:host=127.0.0.1;port=$ARGV[0];dbname=threaded", "tessmark", "",
                                 { RaiseError => 1, PrintError => 0, AutoCommit => 1 });
               $d->do($_) for "create schema app", $ARGV[1]' "$port" "$settings"
echo "-- tessmark target-init"
tessmark target-init --target "$target" --db "$work/e2e/mirror.db" | tail -n 1
echo "-- tessmark apply"
tessmark apply --target "$target" --db "$work/e2e/mirror.db" "$work/e2e/mined.plog"
echo "-- the target's tables against the source state the workload implies"
perl tools/target_compare.pl --expected "$work/e2e/expected.json" --initial-rows "$work/e2e/initial.json" \
    --dictionary-json "$work/e2e/dictionary.json" --dsn "dbi:Pg:host=127.0.0.1;port=$port;dbname=tessmark" \
    --user tessmark
echo "-- tessmark apply again: the target's progress row says everything is applied"
tessmark apply --target "$target" --db "$work/e2e/mirror.db" "$work/e2e/mined.plog" | grep -E 'started after|committed'
echo "-- tessmark apply --threaded on 4 sessions into a second database, compared the same way"
threaded_target="tessmark@${tns/dbname=tessmark/dbname=threaded}"
tessmark target-init --target "$threaded_target" --db "$work/e2e/mirror.db" >/dev/null
tessmark apply --threaded --sessions 4 --target "$threaded_target" --db "$work/e2e/mirror.db" "$work/e2e/mined.plog" \
    | grep -E 'committed|rows applied'
perl tools/target_compare.pl --expected "$work/e2e/expected.json" --initial-rows "$work/e2e/initial.json" \
    --dictionary-json "$work/e2e/dictionary.json" --dsn "dbi:Pg:host=127.0.0.1;port=$port;dbname=threaded" \
    --user tessmark | tail -n 1

echo
echo "== Mining in two runs with a restart: 16 MiB on two redo threads, logs of 4 MiB, LWNs out of SCN order"
mkdir "$work/restart"
"$build/bin/tessmark-redo-writer" --workload rows --threads 2 --size-mb 16 --log-mb 4 --lwn-disorder \
    --long-changes 200 --rollbacks --seed 3 --out "$work/restart/arch_%t_%s.log" \
    --expected "$work/restart/expected.json" --dictionary-json "$work/restart/dictionary.json" 2>/dev/null
tessmark dict-import --db "$work/restart/mirror.db" "$work/restart/dictionary.json" >/dev/null
# The first run stops at an SCN half way; the second resumes from the state file. PLOGs end every
# 2000 committed transactions, each at an SCN.
half=$(perl -MJSON::PP -e 'local $/; my $e = JSON::PP->new->decode(<STDIN>); my @c = @{ $e->{changes} };
                            print $c[@c / 2]{commit_scn}' <"$work/restart/expected.json")
for stop in "--stop-scn $half" ""; do
  echo "-- tessmark mine --state ... ${stop:-(to the end)}"
  # shellcheck disable=SC2086
  tessmark mine --plog "$work/restart/part_%s.plog" --dict-db "$work/restart/mirror.db" \
      --state "$work/restart/state" --plog-transactions 2000 $stop "$work"/restart/arch_*.log
done
echo "-- the restart state after the second run:"
cat "$work/restart/state"

echo
echo "== Mining a generated 256 MiB workload (inserts, updates and deletes of rows of 5 to 20 columns)"
"$build/bin/tessmark-redo-writer" --workload rows --size-mb 256 --seed 7 --sequence 42 \
    --out "$work/workload_1_42.log" --dictionary-json "$work/workload_dictionary.json"
tessmark dict-import --db "$work/workload.db" "$work/workload_dictionary.json" >/dev/null
tessmark mine --plog "$work/workload.plog" --dict-db "$work/workload.db" "$work/workload_1_42.log"
"$build/bin/tessmark-plog-dump" --check "$work/workload.plog"
