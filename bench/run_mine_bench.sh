#!/usr/bin/env bash
# Mining throughput on a generated row workload, as a ratio to the raw read-plus-checksum pass
# over the same log measured in the same run.
#
#   bench/run_mine_bench.sh [--compat V [--con-id N]] [--concurrent N] [--record] [SIZE_MB] [BUILD_DIR]
#
# SIZE_MB (default 1024) is the size of the redo log; BUILD_DIR (default build-bench) is
# configured as a Release build without tests when it does not exist yet, and the targets the
# run needs are built (a build of another source tree, a baseline say, is used as it is, with
# that tree's Perl script). The files go to a fresh folder under ${TMPDIR:-/tmp}, removed at the
# end (BENCH_KEEP=1 keeps it). About 2.8 times SIZE_MB of disk is used for a while (the log and
# two PLOG files).
#
#   --compat V      the log's compatibility version (default 0x0B200000, the 11.2 layout); from
#                   0x0C000000 on the 12c+ layout (0x13000000 19c, 0x17000000 23ai): the same
#                   transactions in 32-byte change headers
#   --con-id N      with a 12c+ --compat: the container of every change (default 3, a pluggable
#                   database, which both miners are told; 0 a database without containers)
#   --concurrent N  transactions open at a time (default 6, at most 5712; about 4 in 5 of them
#                   have written records at any moment)
#   --record        write the sha256 of this run's PLOG into bench/mine_bench.sha256 as the one
#                   of its parameters (size, seed, layout, open transactions)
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
#      by a C++ driver, without the Perl host. Both PLOG files must be identical; the PLOG's
#      sha256 is printed and, when bench/mine_bench.sha256 has one for the run's parameters,
#      compared with it.
#
# MB are MiB (1048576 bytes) throughout, also where `tessmark mine` itself prints MB of 10^6.
# The goals, on one core: the engine alone mining at 15% of the raw pass or better (the first
# milestone 6%), by the MB/s of its mining loop; `tessmark mine` within 15% of the engine alone
# (its loop's MB/s at least 85% of the engine's: the Perl host's share of the loop at most 15%);
# peak RSS at most 100 MB. The ratios are given by wall time of the mining loop and by CPU time
# of the whole command (on a loaded machine the CPU figure drifts less).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sums=$root/bench/mine_bench.sha256
seed=3
compat=
con_id=
concurrent=6
record=0
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --compat | --con-id | --concurrent)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      case $1 in --compat) compat=$2 ;; --con-id) con_id=$2 ;; --concurrent) concurrent=$2 ;; esac
      shift 2 ;;
    --record) record=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -le 2 ] || { echo "SIZE_MB and BUILD_DIR at most (see --help)" >&2; exit 2; }
size=${positional[0]:-1024}
build=${positional[1]:-build-bench}
case $size in '' | *[!0-9]*) echo "SIZE_MB must be a whole number, not '$size'" >&2; exit 2 ;; esac
case $concurrent in '' | *[!0-9]*) echo "--concurrent must be a whole number, not '$concurrent'" >&2; exit 2 ;; esac
case ${compat:-0} in 0[xX][0-9a-fA-F]* | [0-9]*) ;; *) echo "--compat wants a number, not '$compat'" >&2; exit 2 ;; esac
compat=$(printf '0x%08X' "${compat:-0x0B200000}")
layout_12c=$((compat >= 0x0C000000))
if [ "$layout_12c" = 1 ]; then
  con_id=${con_id:-3}
  case $con_id in '' | *[!0-9]*) echo "--con-id must be a whole number, not '$con_id'" >&2; exit 2 ;; esac
elif [ -n "$con_id" ]; then
  echo "--con-id needs a 12c+ --compat (0x0C000000 or later)" >&2
  exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_BUILD_TESTS=OFF >/dev/null
fi
home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
if [ "$(cd "$home" && pwd -P)" = "$(pwd -P)" ]; then
  cmake --build "$build" --target redo_writer_cli mine_throughput harvester perl_modules >/dev/null
fi
build=$(cd "$build" && pwd)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

# The run's parameters, as bench/mine_bench.sha256 names them.
params="size=$size seed=$seed compat=$compat"
[ "$layout_12c" = 0 ] || params="$params con-id=$con_id"
params="$params concurrent=$concurrent"
writer_options=(--compat "$compat" --concurrent "$concurrent")
mine_options=()
if [ "$layout_12c" = 1 ]; then
  writer_options+=(--con-id "$con_id")
  [ "$con_id" = 0 ] || mine_options=(--container-id "$con_id")
  if [ "$con_id" != 0 ] && ! grep -q -- --container-id <<<"$("$build/bin/mine_throughput" 2>&1 || true)"; then
    echo "$build/bin/mine_throughput has no --container-id: it cannot mine a pluggable database's log" >&2
    exit 1
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mine-bench.XXXXXX")
if [ "${BENCH_KEEP:-0}" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi
log=$work/bench.log
seq=7
tessmark=(perl "-Mblib=$build" "$home/perl/bin/tessmark")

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

echo "generating $size MiB of row workload ($params) in $work ..."
step "$work/writer.txt" "$work/writer.err" "$build/bin/tessmark-redo-writer" --out "$log" --workload rows \
  --size-mb "$size" --sequence "$seq" --seed "$seed" "${writer_options[@]}" --dictionary-json "$work/dict.json"
step "$work/import.txt" "$work/import.err" "${tessmark[@]}" dict-import --db "$work/dict.db" "$work/dict.json"
workload=$(grep -m1 '^transactions' "$work/writer.txt" || true)

echo "raw pass ..."
step "$work/raw1.txt" "$work/raw1.err" "$build/bin/mine_throughput" "$log" "$seq" --raw-only --raw-rounds 3

# Each mining run starts with nothing dirty in the page cache: otherwise the second run's PLOG
# writes wait for the write-back of the first run's (1.4 GB at 1 GiB of redo), and its figures
# measure the disk instead of the miner.
sync
echo "tessmark mine (Perl host) ..."
step "$work/host.txt" "$work/host.time" /usr/bin/time -v "${tessmark[@]}" mine --plog "$work/host.plog" \
  --dict-db "$work/dict.db" "${mine_options[@]}" "$log"

sync
echo "mine_throughput (engine only) ..."
step "$work/engine.txt" "$work/engine.time" /usr/bin/time -v "$build/bin/mine_throughput" "$log" "$seq" \
  --dict-db "$work/dict.db" --plog "$work/engine.plog" --raw-rounds 0 "${mine_options[@]}"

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
goal() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "met" : "NOT met") }'; }
# Peak RSS against 100 MB (the kB of /usr/bin/time are KiB).
rss_mb() { awk -v k="$1" 'BEGIN { printf "%.0f MB", k / 1024 }'; }
rss_goal() { awk -v k="$1" 'BEGIN { print (k <= 100 * 1024 ? "met" : "NOT met") }'; }
eng_ratio=$(ratio "$eng_rate" "$raw")
eng_cpu_ratio=$(ratio "$eng_cpu_rate" "$raw")
host_of_engine=$(ratio "$host_rate" "$eng_rate")
host_of_engine_cpu=$(ratio "$host_cpu_rate" "$eng_cpu_rate")

# The PLOG's sha256 against the one recorded for the same parameters ("PARAMETERS SHA256" lines).
plog_sha=$(sha256sum "$work/engine.plog" | cut -d' ' -f1)
recorded=
if [ -f "$sums" ]; then
  recorded=$(awk -v k="$params" '!/^#/ && NF > 1 { v = $NF; $NF = ""; sub(/ +$/, ""); if ($0 == k) print v }' "$sums")
fi
if [ "$record" = 1 ]; then
  commit=$(git -C "$home" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$home" diff --quiet HEAD -- 2>/dev/null || commit="$commit with uncommitted changes"
  {
    if [ -f "$sums" ]; then
      # Everything but this run's parameters (their line and the comment above it).
      awk -v k="$params" '$0 == "# " k ":" || index($0, "# " k ": ") == 1 { next }
                          /^#/ || NF < 2 { print; next }
                          { l = $0; $NF = ""; sub(/ +$/, ""); if ($0 != k) print l }' "$sums"
    else
      echo "# sha256 of the PLOG of bench/run_mine_bench.sh runs, by the run's parameters."
    fi
    echo "# $params: a build of $commit, $(date -u +%Y-%m-%d)"
    echo "$params $plog_sha"
  } >"$work/sums.new"
  mv "$work/sums.new" "$sums"
  compared="recorded now in ${sums#"$root"/}"
elif [ -z "$recorded" ]; then
  compared="nothing recorded for these parameters"
elif [ "$recorded" = "$plog_sha" ]; then
  compared="identical to the one recorded for these parameters"
else
  compared="DIFFERENT from the one recorded for these parameters, $recorded"
fi

cat <<EOF

== mining benchmark: row workload ($params), ${build#"$root"/} ($build_type), $(date -u +%Y-%m-%dT%H:%MZ), load $(cut -d' ' -f1-3 /proc/loadavg) ==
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
  mining loop:        $eng_loop s  $eng_rate MB/s   mining/raw $eng_ratio
  whole command:      $eng_wall s wall, $eng_cpu s CPU  $eng_cpu_rate MB/s of CPU   mining/raw $eng_cpu_ratio
  LCRs written:       $eng_lcrs  $(rate "$eng_lcrs" "$eng_loop") LCRs/s
  transactions:       $eng_tx committed
  peak memory:        $eng_rss kB max RSS
  PLOG:               $eng_plog bytes
  PLOG sha256:        $plog_sha
                      ($compared)

Perl host share of the mining loop: $(awk -v h="$host_loop" -v e="$eng_loop" 'BEGIN { printf "%.0f%%", (h > 0 ? 100 * (h - e) / h : 0) }')
goal, engine alone at 15% of the raw pass on one core: $(goal "$eng_ratio" 0.15) (mining loop $eng_ratio, CPU $eng_cpu_ratio; first milestone, 6%: $(goal "$eng_ratio" 0.06))
goal, tessmark mine within 15% of the engine alone: $(goal "$host_of_engine" 0.85) (its mining loop's MB/s $host_of_engine of the engine's, by CPU $host_of_engine_cpu)
peak RSS, 100 MB at most: tessmark mine $(rss_mb "$host_rss") $(rss_goal "$host_rss"), engine alone $(rss_mb "$eng_rss") $(rss_goal "$eng_rss")
EOF
[ "$same" = yes ] || { echo "the two PLOG files differ" >&2; exit 1; }
if [ "$record" = 0 ] && [ -n "$recorded" ] && [ "$recorded" != "$plog_sha" ]; then
  echo "the PLOG differs from the one recorded for $params" >&2
  exit 1
fi
