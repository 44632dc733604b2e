#!/usr/bin/env bash
# Mining throughput on a generated row workload, as a ratio to the raw read-plus-checksum pass
# over the same log measured in the same run.
#
#   bench/run_mine_bench.sh [SIZE_MB] [BUILD_DIR]
#
# SIZE_MB (default 1024) is the size of the redo log; BUILD_DIR (default build-bench) is
# configured as a Release build without tests when it does not exist yet, and the targets the
# run needs are built. The files go to a fresh folder under ${TMPDIR:-/tmp}, removed at the end
# (BENCH_KEEP=1 keeps it). About 2.8 times SIZE_MB of disk is used for a while (the log and two
# PLOG files).
#
# Steps:
#   1. tessmark-redo-writer --workload rows: committed transactions of inserts, updates and
#      deletes on tables of 5 to 20 columns with supplemental logging, one log of SIZE_MB MiB,
#      and its dictionary rows; `tessmark dict-import` puts them into a mirror database.
#   2. The raw pass (bench/mine_throughput --raw-only, best of 3), before and after the mining
#      runs; the better of the two is the baseline.
#   3. `tessmark mine` (the Perl reference host) under /usr/bin/time -v: wall, CPU and peak RSS;
#      LCRs and transactions from its summary.
#   4. bench/mine_throughput: the same log and dictionary mined through the engine's entry points
#      by a C++ driver, without the Perl host. Both PLOG files must be identical.
#
# MB are MiB (1048576 bytes) throughout, also where `tessmark mine` itself prints MB of 10^6.
# The goal is mining at a quarter of the raw pass or better, on one core: the ratio is given by
# wall time of the mining loop and by CPU time of the whole command (on a loaded machine the CPU
# figure drifts less).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
size=${1:-1024}
build=${2:-build-bench}
case $size in '' | *[!0-9]*) echo "SIZE_MB must be a whole number, not '$size'" >&2; exit 2 ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target redo_writer_cli mine_throughput harvester perl_modules >/dev/null
build=$(cd "$build" && pwd)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mine-bench.XXXXXX")
if [ "${BENCH_KEEP:-0}" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi
log=$work/bench.log
seq=7
tessmark=(perl "-Mblib=$build" "$root/perl/bin/tessmark")

# A "key: value" line of a file, the value only.
field() { sed -n "s|^$2: *||p" "$1" | head -1; }
# Seconds of a /usr/bin/time -v elapsed text ([h:]m:ss.cc).
to_seconds() { awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$1"; }
time_field() { sed -n "s/^[[:space:]]*$2: *//p" "$1" | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
rate() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
# step OUT ERR COMMAND...: runs the command with its output in OUT and ERR; shows both and stops
# when it fails.
step() {
  local out=$1 err=$2
  shift 2
  "$@" >"$out" 2>"$err" && return 0
  echo "failed: $*" >&2
  tail -n 20 "$out" "$err" >&2
  exit 1
}

echo "generating $size MiB of row workload in $work ..."
step "$work/writer.txt" "$work/writer.err" "$build/bin/tessmark-redo-writer" --out "$log" --workload rows \
  --size-mb "$size" --sequence "$seq" --seed 3 --dictionary-json "$work/dict.json"
step "$work/import.txt" "$work/import.err" "${tessmark[@]}" dict-import --db "$work/dict.db" "$work/dict.json"
workload=$(grep -m1 '^transactions' "$work/writer.txt" || true)

echo "raw pass ..."
step "$work/raw1.txt" "$work/raw1.err" "$build/bin/mine_throughput" "$log" "$seq" --raw-only --raw-rounds 3

echo "tessmark mine (Perl host) ..."
step "$work/host.txt" "$work/host.time" /usr/bin/time -v "${tessmark[@]}" mine --plog "$work/host.plog" \
  --dict-db "$work/dict.db" "$log"

echo "mine_throughput (engine only) ..."
step "$work/engine.txt" "$work/engine.time" /usr/bin/time -v "$build/bin/mine_throughput" "$log" "$seq" \
  --dict-db "$work/dict.db" --plog "$work/engine.plog" --raw-rounds 0

step "$work/raw2.txt" "$work/raw2.err" "$build/bin/mine_throughput" "$log" "$seq" --raw-only --raw-rounds 3

# ---- Figures -------------------------------------------------------------------------------------
mb=$(field "$work/raw1.txt" 'redo MB')
raw1=$(field "$work/raw1.txt" 'raw MB/s')
raw2=$(field "$work/raw2.txt" 'raw MB/s')
raw=$(awk -v a="$raw1" -v b="$raw2" 'BEGIN { print (a > b ? a : b) }')
bytes=$(stat -c %s "$log")

# tessmark mine: "mined 1 log: R records, X MB in S s, Y MB/s", "transactions: C committed, ...",
# "LCRs written: I insert, U update, D delete, O other, K DDL".
host_records=$(sed -n 's/^mined [^:]*: \([0-9]*\) records.*/\1/p' "$work/host.txt")
host_loop=$(sed -n 's/^mined .* in \([0-9.]*\) s,.*/\1/p' "$work/host.txt")
host_tx=$(sed -n 's/^transactions: \([0-9]*\) committed.*/\1/p' "$work/host.txt")
host_lcrs_line=$(sed -n 's/^LCRs written: //p' "$work/host.txt")
host_lcrs=$(awk -F', ' '{ s = 0; for (i = 1; i <= NF; i++) s += $i; print s }' <<<"$host_lcrs_line")
host_wall=$(to_seconds "$(time_field "$work/host.time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")
host_cpu=$(awk -v u="$(time_field "$work/host.time" 'User time (seconds)')" \
               -v s="$(time_field "$work/host.time" 'System time (seconds)')" 'BEGIN { print u + s }')
host_rss=$(time_field "$work/host.time" 'Maximum resident set size (kbytes)')
host_plog=$(stat -c %s "$work/host.plog")

eng_loop=$(field "$work/engine.txt" 'mine seconds' | cut -d' ' -f1)
eng_lcrs_line=$(field "$work/engine.txt" 'LCRs written')
eng_lcrs=$(awk -F', ' '{ s = 0; for (i = 1; i <= NF; i++) s += $i; print s }' <<<"$eng_lcrs_line")
eng_tx=$(field "$work/engine.txt" 'transactions' | cut -d' ' -f1)
eng_wall=$(to_seconds "$(time_field "$work/engine.time" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')")
eng_cpu=$(awk -v u="$(time_field "$work/engine.time" 'User time (seconds)')" \
              -v s="$(time_field "$work/engine.time" 'System time (seconds)')" 'BEGIN { print u + s }')
eng_rss=$(time_field "$work/engine.time" 'Maximum resident set size (kbytes)')
eng_plog=$(stat -c %s "$work/engine.plog")
same=no
cmp -s "$work/host.plog" "$work/engine.plog" && same=yes

host_rate=$(rate "$mb" "$host_loop")
host_cpu_rate=$(rate "$mb" "$host_cpu")
eng_rate=$(rate "$mb" "$eng_loop")
eng_cpu_rate=$(rate "$mb" "$eng_cpu")
goal() { awk -v r="$1" 'BEGIN { print (r >= 0.25 ? "met" : "NOT met") }'; }

cat <<EOF

== mining benchmark: row workload, ${build#"$root"/} ($build_type), $(date -u +%Y-%m-%dT%H:%MZ), load $(cut -d' ' -f1-3 /proc/loadavg) ==
redo log:             $mb MB ($bytes bytes, block size $(field "$work/raw1.txt" 'block size'), $host_records records; writer: $workload)
raw read + checksum:  $raw MB/s (best of 3 before: $raw1, after: $raw2)

tessmark mine (Perl host):
  mining loop:        $host_loop s  $host_rate MB/s   mining/raw $(ratio "$host_rate" "$raw")
  whole command:      $host_wall s wall, $host_cpu s CPU  $host_cpu_rate MB/s of CPU   mining/raw $(ratio "$host_cpu_rate" "$raw")
  LCRs written:       $host_lcrs ($host_lcrs_line)  $(rate "$host_lcrs" "$host_loop") LCRs/s
  transactions:       $host_tx committed
  peak memory:        $host_rss kB max RSS
  PLOG:               $host_plog bytes

engine only (bench/mine_throughput, same log and dictionary, PLOG identical: $same):
  mining loop:        $eng_loop s  $eng_rate MB/s   mining/raw $(ratio "$eng_rate" "$raw")
  whole command:      $eng_wall s wall, $eng_cpu s CPU  $eng_cpu_rate MB/s of CPU   mining/raw $(ratio "$eng_cpu_rate" "$raw")
  LCRs written:       $eng_lcrs  $(rate "$eng_lcrs" "$eng_loop") LCRs/s
  transactions:       $eng_tx committed
  peak memory:        $eng_rss kB max RSS
  PLOG:               $eng_plog bytes

Perl host share of the mining loop: $(awk -v h="$host_loop" -v e="$eng_loop" 'BEGIN { printf "%.0f%%", (h > 0 ? 100 * (h - e) / h : 0) }')
goal, mining at 1/4 of the raw pass on one core: tessmark mine $(goal "$(ratio "$host_rate" "$raw")"), engine alone $(goal "$(ratio "$eng_rate" "$raw")")
EOF
[ "$same" = yes ] || { echo "the two PLOG files differ" >&2; exit 1; }
