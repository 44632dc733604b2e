#!/usr/bin/env bash
# Are the PLOG files the mine engine writes byte for byte the ones recorded? A fixed set of
# deterministic inputs (generated row workloads in several layouts, the writer's named scenarios,
# the real 23ai logs when present) is mined and the sha256 of every PLOG is compared with
# bench/plog_identity.sha256. Meant for changes that must not change the output (speed work).
#
#   bench/plog_identity.sh [--record] [--writer WRITER_BUILD] [BUILD_DIR]
#
# BUILD_DIR (default build-bench): the build whose engine mines, through `tessmark mine` (the
#   Perl script of that build's own source tree) and, for one case, through bench/mine_throughput.
#   A build of this tree is configured (Release, no tests) when missing and its targets built; a
#   build of another source tree (a baseline, say) is used as it is.
# --writer WRITER_BUILD (default BUILD_DIR): the build whose tessmark-redo-writer generates the
#   inputs. The recorded file keeps a sha256 of every case's input as well, so that a changed
#   writer shows up as a changed input rather than as a changed PLOG.
# --record: rewrite bench/plog_identity.sha256 from this run instead of comparing.
#
# Prints one line per case, "same" or "DIFFERENT" (or "not recorded"), and exits 1 when any PLOG
# differs from the recorded one or has no recorded checksum. The files go to a fresh folder under
# ${TMPDIR:-/tmp}, removed at the end unless BENCH_KEEP=1. About 75 MiB of redo is generated and
# mined: 10 to 20 seconds on a 2-core machine.
#
# The PLOGs hold nothing of the run's own: no time, no path, no host name (the miner id is the
# default "tessmark", the PLOG sequence 1). The same inputs give the same bytes from any folder,
# time zone or locale, through either driver; the real logs' mirror is imported from the
# snapshot the same way every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sums=$root/bench/plog_identity.sha256

record=0
writer_build=
while [ $# -gt 0 ]; do
  case $1 in
    --record) record=1; shift ;;
    --writer) [ $# -ge 2 ] || { echo "--writer needs a build folder" >&2; exit 2; }; writer_build=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { echo "one BUILD_DIR at most (see --help)" >&2; exit 2; }
build=${1:-build-bench}
writer_build=${writer_build:-$build}

# The source tree of a build folder.
home_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }
# Builds what the run needs when the folder is a build of this tree.
prepare() {
  local dir=$1
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_BUILD_TESTS=OFF >/dev/null
  fi
  if [ "$(cd "$(home_of "$dir")" && pwd -P)" = "$(pwd -P)" ]; then
    cmake --build "$dir" --target redo_writer_cli mine_throughput harvester perl_modules >/dev/null
  fi
}
prepare "$build"
[ "$writer_build" = "$build" ] || prepare "$writer_build"
build=$(cd "$build" && pwd)
writer_build=$(cd "$writer_build" && pwd)
home=$(home_of "$build")
writer=$writer_build/bin/tessmark-redo-writer
for f in "$writer" "$build/bin/mine_throughput" "$home/perl/bin/tessmark"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }
done
tessmark=(perl "-Mblib=$build" "$home/perl/bin/tessmark")
realdata=$root/../shared/realdata/oracle-free-23

work=$(mktemp -d "${TMPDIR:-/tmp}/plog-identity.XXXXXX")
if [ "${BENCH_KEEP:-0}" = 1 ]; then
  echo "keeping $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# step LOG COMMAND...: runs the command with its output in LOG; shows it and stops when it fails.
step() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 && return 0
  echo "failed: $*" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# NAME|WRITER OPTIONS|MINE OPTIONS. Every log is of sequence 7. The 19c log of seed 3 holds the
# transactions of the 11.2 one, so their PLOGs are the same too; the other seeds differ.
cases=(
  "rows-11.2|--workload rows --size-mb 8 --seed 3|"
  "rows-19c-container-3|--workload rows --size-mb 8 --seed 3 --compat 0x13000000 --con-id 3|--container-id 3"
  "rows-3-threads-rollbacks-disorder|--workload rows --size-mb 8 --seed 5 --threads 3 --rollbacks --lwn-disorder --log-mb 1|"
  "rows-big-endian-4k|--workload rows --size-mb 8 --seed 7 --big-endian --block-size 4096|"
  "rows-5000-open|--workload rows --size-mb 16 --seed 11 --concurrent 5000|"
  "rows-long-transactions|--workload rows --size-mb 8 --seed 13 --long-changes 3000 --rollbacks --log-mb 3|"
  "rows-23ai-2-threads-big-endian|--workload rows --size-mb 6 --seed 17 --compat 0x17000000 --con-id 0 --threads 2 --big-endian --file-type 0x42|"
  "scenario-transactions|--scenario transactions|"
  "scenario-rows-2-threads|--scenario rows --threads 2|"
  "scenario-rows-19c-container-3|--scenario rows --compat 0x13000000 --con-id 3|--container-id 3"
)
engine_case=rows-11.2  # also mined through mine_throughput

declare -A got_plog got_input about
names=()
# done_case NAME DIR PLOG SINCE: notes the checksums of a case (its input: the logs and the
# dictionary JSON) and what it took since the time SINCE.
done_case() {
  local name=$1 dir=$2 plog=$3 since=$4
  names+=("$name")
  got_plog[$name]=$(sha256sum "$plog" | cut -d' ' -f1)
  got_input[$name]=$(cd "$dir" && sha256sum logs/* dict.json | sha256sum | cut -d' ' -f1)
  about[$name]=$(stat -L -c %s "$dir"/logs/* | awk -v p="$(stat -c %s "$plog")" -v t0="$since" -v t1="$(date +%s.%N)" \
    '{ s += $1 } END { printf "%.1f MiB of redo, PLOG %d bytes, %.1f s", s / 1048576, p, t1 - t0 }')
}

start=$(date +%s)
for c in "${cases[@]}"; do
  IFS='|' read -r name wopts mopts <<<"$c"
  dir=$work/$name
  t0=$(date +%s.%N)
  mkdir -p "$dir/logs"
  # shellcheck disable=SC2086  # the options are words without spaces
  step "$dir/run.txt" timeout 600 "$writer" --out "$dir/logs/arch_%t_%s.log" --sequence 7 $wopts \
    --dictionary-json "$dir/dict.json"
  step "$dir/run.txt" "${tessmark[@]}" dict-import --db "$dir/dict.db" "$dir/dict.json"
  # shellcheck disable=SC2086
  step "$dir/run.txt" "${tessmark[@]}" mine --plog "$dir/out.plog" --dict-db "$dir/dict.db" $mopts "$dir"/logs/*
  done_case "$name" "$dir" "$dir/out.plog" "$t0"
  if [ "$name" = "$engine_case" ]; then
    t0=$(date +%s.%N)
    step "$dir/run.txt" "$build/bin/mine_throughput" "$dir/logs/arch_1_7.log" 7 --dict-db "$dir/dict.db" \
      --plog "$dir/engine.plog" --raw-rounds 0
    done_case "$name/mine_throughput" "$dir" "$dir/engine.plog" "$t0"
  fi
done

# Two real archived logs of a 23ai multitenant database, with the pluggable database's
# dictionary from its snapshot (as t/88-real-23ai.t mines them).
real_logs=("$realdata/arch1_15_1224959854.dbf" "$realdata/arch1_16_1224959854.dbf")
snapshot=$realdata/dictionary-snapshot-scn-2266634.json
if [ -r "${real_logs[0]}" ] && [ -r "${real_logs[1]}" ] && [ -r "$snapshot" ]; then
  dir=$work/real-23ai
  t0=$(date +%s.%N)
  mkdir -p "$dir/logs"
  ln -s "${real_logs[@]}" "$dir/logs/"
  ln -s "$snapshot" "$dir/dict.json"
  step "$dir/run.txt" "${tessmark[@]}" dict-import --db "$dir/dict.db" "$dir/dict.json"
  step "$dir/run.txt" "${tessmark[@]}" mine --plog "$dir/out.plog" --dict-db "$dir/dict.db" "$dir"/logs/*
  done_case real-23ai "$dir" "$dir/out.plog" "$t0"
else
  echo "real-23ai: skipped ($realdata has not got the logs and the snapshot)"
fi
seconds=$(($(date +%s) - start))

if [ "$record" = 1 ]; then
  commit=$(git -C "$home" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$home" diff --quiet HEAD -- 2>/dev/null || commit="$commit with uncommitted changes"
  wcommit=$(git -C "$(home_of "$writer_build")" rev-parse --short HEAD 2>/dev/null || echo unknown)
  {
    echo "# PLOG checksums of bench/plog_identity.sh: case, sha256 of its input (logs and dictionary),"
    echo "# sha256 of the PLOG. Engine: a build of $commit;"
    echo "# inputs by the writer of a build of $wcommit; $(date -u +%Y-%m-%d)."
    for n in "${names[@]}"; do printf '%-44s %s %s\n' "$n" "${got_input[$n]}" "${got_plog[$n]}"; done
  } >"$sums"
  for n in "${names[@]}"; do printf 'recorded   %-44s %s  (%s)\n' "$n" "${got_plog[$n]}" "${about[$n]}"; done
  echo "${#names[@]} cases written to ${sums#"$root"/} in $seconds s"
  exit 0
fi

declare -A want_plog want_input
if [ -f "$sums" ]; then
  while read -r n i p; do
    case $n in '#'* | '') continue ;; esac
    want_input[$n]=$i
    want_plog[$n]=$p
  done <"$sums"
fi
bad=0
for n in "${names[@]}"; do
  if [ -z "${want_plog[$n]:-}" ]; then
    printf 'not recorded %-42s %s\n' "$n" "${got_plog[$n]}"
    bad=$((bad + 1))
  elif [ "${want_plog[$n]}" = "${got_plog[$n]}" ]; then
    why=
    [ "${want_input[$n]}" = "${got_input[$n]}" ] || why=", though its input is not the recorded one"
    printf 'same       %-44s %s  (%s%s)\n' "$n" "${got_plog[$n]}" "${about[$n]}" "$why"
  else
    why=
    [ "${want_input[$n]}" = "${got_input[$n]}" ] || why=" (the input differs too: a changed writer?)"
    printf 'DIFFERENT  %-44s %s, recorded %s%s\n' "$n" "${got_plog[$n]}" "${want_plog[$n]}" "$why"
    bad=$((bad + 1))
  fi
done
echo "${#names[@]} cases in $seconds s: $((${#names[@]} - bad)) same, $bad not"
[ "$bad" = 0 ]
