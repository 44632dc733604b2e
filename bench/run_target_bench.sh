#!/usr/bin/env bash
# Statements per second on the target database: the same prepared INSERT, UPDATE and DELETE
# statements (tables of 5 to 20 columns, transactions of 1 to 20 statements) through raw libpq and
# through the OCI stand-in, in one run, on a private PostgreSQL cluster that the script starts and
# stops (also when the run fails).
#
#   bench/run_target_bench.sh [--fail-every K] [STATEMENTS] [BUILD_DIR]
#
# STATEMENTS (default 20000) per round, 5 rounds of each runner, alternating; the best round of
# each is compared. BUILD_DIR (default build-bench) is configured as a Release build without tests
# when it does not exist yet. --fail-every K adds a failing duplicate-key insert after every K-th
# insert of the stand-in's rounds (the cost of Oracle's statement-level rollback when it is used).
# The goal: the stand-in at 80% of libpq's statements per second or better.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=()
if [ "${1:-}" = "--fail-every" ]; then
  [ $# -ge 2 ] || { echo "--fail-every needs a value" >&2; exit 2; }
  fail=(--fail-every "$2"); shift 2
fi
statements=${1:-20000}
build=${2:-build-bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target target_throughput >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/tsm-target-bench.XXXXXX")
cleanup() {
  tools/pg_cluster.sh destroy "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tns=$(tools/pg_cluster.sh start "$work/pg")
echo "cluster: $tns"
"$build/bin/target_throughput" "$tns" --statements "$statements" --rounds 5 "${fail[@]}"
