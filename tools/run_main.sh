#!/usr/bin/env bash
# The main job, as far as the system goes today: builds the system, runs the reference host's
# self-check, then mines a generated redo log of interleaved transactions (commits, a rollback,
# a session audit, the apply side's own transaction, the end-of-initial-load marker) into a PLOG
# file with `tessmark mine`, checks the PLOG by every rule of its format and prints its start
# with the dump tool. A short read of a larger generated log shows the reader on its own.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh build
tessmark() { perl -Mblib=build perl/bin/tessmark --config perl/tessmark.conf.sample "$@"; }
tessmark selfcheck

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo
echo "== Mining the 'transactions' scenario"
build/bin/tessmark-redo-writer --scenario transactions --sequence 7 --out "$work/arch_1_7.log" \
    --expected "$work/expected.json" --dictionary-json "$work/dictionary.json"
tessmark dict-import --db "$work/mirror.db" "$work/dictionary.json" >/dev/null
tessmark mine --plog "$work/mined_1.plog" --sequence 7 --loop-prevention 1 --dict-db "$work/mirror.db" \
    "$work/arch_1_7.log"
build/bin/tessmark-plog-dump --check "$work/mined_1.plog"
build/bin/tessmark-plog-dump "$work/mined_1.plog" >"$work/mined_1.txt"
head -n 40 "$work/mined_1.txt"

echo
echo "== Reading a generated 8 MiB log"
build/bin/tessmark-redo-writer --out "$work/demo_1_42.log" --sequence 42 --size-mb 8 --seed 7
tessmark read-log --sequence 42 "$work/demo_1_42.log"
