#!/bin/sh
# Builds a fuzz target with clang in a build folder of its own and runs it for a bounded time.
#
#   tests/fuzz/build_and_run.sh [TARGET] [SECONDS]      (default plog_reader, 60 seconds)
#
# TARGET is
#   plog_reader  the PLOG reader (fuzz_plog_reader), seeded with a sample PLOG, an empty PLOG and
#                an aborted PLOG (all written by the engine's writer);
#   plog_apply   the apply engine's PLOG reading and coordinator (fuzz_plog_apply), seeded with
#                the same three and with PLOGs mined at run time from the fixture writer's
#                scenarios (one and two redo threads, rollbacks, rollbacks to savepoints, several
#                PLOGs, with and without dictionary caching) by the ordinary build's tessmark;
#   redo_record  the redo record parser (fuzz_redo_record), seeded with the real redo records of
#                ../shared/realdata/redo-records/records.json (read in place, extracted at run
#                time by redo_record_seeds.py; the run goes on unseeded when they are absent);
#   sql_value    column value rendering (fuzz_sql_value), seeded with the real value encodings of
#                ../shared/realdata/redo-records/values.json (read in place, extracted at run time;
#                the run goes on unseeded when they are absent);
#   redo_log     the redo reader over whole logs (fuzz_redo_log), seeded with logs the fixture
#                writer writes at run time into the build folder (scenarios, block sizes,
#                big-endian, 11.2 and 19c layouts, version 9, records spanning blocks) and with the
#                real 23ai logs of ../shared/realdata/oracle-free-23 (read in place, when present).
# All also take the saved inputs under tests/fuzz/corpus/TARGET/.
#
# TSM_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz). The working corpus and any
# crash, leak or timeout input land in that folder (corpus-TARGET/, artifacts/); a finding ends
# the run with a non-zero exit code. Keep an input that found a bug under tests/fuzz/corpus/TARGET/.
# TSM_FUZZ_ARGS adds libFuzzer options (for example "-jobs=2 -workers=2"). The redo_record target
# reads TSM_FUZZ_NO_NAME_CHECK (see fuzz_redo_record.cpp) to fuzz on past a known naming fault.
#
# TSM_FUZZ_COVERAGE=1 fuzzes nothing: it builds the target with source-based coverage in
# BUILD-cov, runs the working corpus and the seeds once and prints the line coverage of the
# engine's files (llvm-profdata and llvm-cov needed).
set -eu

cd "$(dirname "$0")/../.."
target=plog_reader
case "${1:-}" in
    plog_reader|plog_apply|redo_record|redo_log|sql_value) target=$1; shift ;;
    ''|*[!0-9]*) [ $# -eq 0 ] || { echo "build_and_run.sh: unknown target '$1' (plog_reader, plog_apply, redo_record, redo_log, sql_value)" >&2; exit 2; } ;;
esac
seconds=${1:-60}
build=${TSM_FUZZ_BUILD_DIR:-build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

if ! grep -q 'add_subdirectory(tests/fuzz)' CMakeLists.txt; then
    echo "build_and_run.sh: the top CMakeLists.txt does not add tests/fuzz (if(TSM_FUZZ) add_subdirectory(tests/fuzz) endif())" >&2
    exit 2
fi

generator=
command -v ninja >/dev/null 2>&1 && generator="-G Ninja"
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B "$build" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTSM_FUZZ=ON -DTSM_BUILD_TESTS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null

corpus="$build/corpus-$target"
seeds="$build/seeds-$target"
mkdir -p "$corpus" "$seeds" "$build/artifacts"
case $target in
plog_reader)
    cmake --build "$build" --target fuzz_plog_reader plog_sample
    # The engine's runtime keeps some state for the life of the process; the writer runs are not
    # what is tested here.
    ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" "$seeds/sample.plog"
    ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" --empty "$seeds/empty.plog"
    ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" --aborted "$seeds/aborted.plog"
    dict=tests/fuzz/plog.dict
    max_len=8192
    ;;
plog_apply)
    cmake --build "$build" --target fuzz_plog_apply plog_sample
    ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" "$seeds/sample.plog"
    ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" --empty "$seeds/empty.plog"
    ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" --aborted "$seeds/aborted.plog"
    # Mined PLOGs: the fixture writer and tessmark mine of the ordinary build (TSM_BUILD_DIR,
    # default build; built here when missing). They are not part of what is fuzzed.
    plain=${TSM_BUILD_DIR:-build}
    if [ ! -x "$plain/bin/tessmark-redo-writer" ] || [ ! -d "$plain/blib" ]; then
        # shellcheck disable=SC2086
        [ -f "$plain/CMakeCache.txt" ] || cmake -S . -B "$plain" $generator >/dev/null
        cmake --build "$plain" --target redo_writer_cli harvester perl_modules
    fi
    # A sanitizer build's modules need its runtime loaded first into perl (as t/CMakeLists.txt does).
    perl_env=
    if grep -q '^TSM_SANITIZE:BOOL=ON' "$plain/CMakeCache.txt" 2>/dev/null; then
        cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$plain/CMakeCache.txt")
        perl_env="LD_PRELOAD=$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libstdc++.so.6)"
    fi
    work="$build/mined-plog_apply"
    rm -rf "$work"
    mkdir -p "$work"
    n=0
    while IFS="|" read -r name mine_options writer_options; do
        n=$((n + 1))
        case_dir="$work/$n"
        mkdir -p "$case_dir/logs"
        # shellcheck disable=SC2086
        { ASAN_OPTIONS=detect_leaks=0 "$plain/bin/tessmark-redo-writer" $writer_options --out "$case_dir/logs/arch_%t_%s.log" \
              --dictionary-json "$case_dir/dict.json" &&
          env $perl_env ASAN_OPTIONS=detect_leaks=0 perl -Mblib="$plain" perl/bin/tessmark dict-import --db "$case_dir/mirror.db" "$case_dir/dict.json" &&
          env $perl_env ASAN_OPTIONS=detect_leaks=0 perl -Mblib="$plain" perl/bin/tessmark mine --plog "$case_dir/mined-%s.plog" \
              --dict-db "$case_dir/mirror.db" $mine_options "$case_dir"/logs/*; } >"$case_dir/log" 2>&1 ||
            { echo "build_and_run.sh: mining the seed $name failed (see $case_dir/log)" >&2; exit 1; }
        for p in "$case_dir"/mined-*.plog; do cp "$p" "$seeds/$name-$(basename "$p")"; done
    done <<'SEEDS'
rows|--cache-dict 0 --plog-transactions 1000|--scenario rows --sequence 11
rows-cached|--cache-dict 1 --plog-transactions 1000|--scenario rows --sequence 11
rows-2-threads|--cache-dict 1 --plog-transactions 1000|--scenario rows --threads 2 --sequence 11
transactions|--cache-dict 0 --plog-transactions 1000|--scenario transactions --sequence 11
workload-rollbacks|--cache-dict 1 --plog-transactions 12|--workload rows --size-mb 1 --rollbacks --long-changes 10
workload-2-threads|--cache-dict 0 --plog-transactions 12|--workload rows --size-mb 1 --threads 2 --rollbacks --long-changes 10
SEEDS
    dict=tests/fuzz/plog.dict
    max_len=65536
    ;;
redo_record)
    cmake --build "$build" --target fuzz_redo_record
    max_len=16384
    records=../shared/realdata/redo-records/records.json
    if [ -f "$records" ]; then
        python3 tests/fuzz/redo_record_seeds.py "$records" "$seeds" "$max_len"
    else
        echo "build_and_run.sh: $records not found, no real records to seed with" >&2
    fi
    dict=tests/fuzz/redo.dict
    ;;
sql_value)
    cmake --build "$build" --target fuzz_sql_value
    max_len=4096
    values=../shared/realdata/redo-records/values.json
    if [ -f "$values" ]; then
        # Each seed: the type's index in the target's list, a bind-mode parameter byte, the bytes.
        python3 - "$values" "$seeds" <<'PY'
import json, sys
index = {"VARCHAR2": 0, "NUMBER": 1, "DATE": 4, "CHAR": 8, "BINARY_FLOAT": 9, "BINARY_DOUBLE": 10,
         "TIMESTAMP": 14, "INTERVAL YEAR TO MONTH": 16}
for i, v in enumerate(json.load(open(sys.argv[1]))):
    if v["type"] in index:
        with open(f"{sys.argv[2]}/value-{i}", "wb") as f:
            f.write(bytes([index[v["type"]], 2]) + bytes.fromhex(v["hex"]))
PY
    else
        echo "build_and_run.sh: $values not found, no real values to seed with" >&2
    fi
    dict=
    ;;
redo_log)
    cmake --build "$build" --target fuzz_redo_log
    # The fixture writer of the ordinary build (TSM_BUILD_DIR, default build; built here when
    # missing): it is not part of what is fuzzed.
    plain=${TSM_BUILD_DIR:-build}
    writer="$plain/bin/tessmark-redo-writer"
    if [ ! -x "$writer" ]; then
        # shellcheck disable=SC2086
        [ -f "$plain/CMakeCache.txt" ] || cmake -S . -B "$plain" $generator >/dev/null
        cmake --build "$plain" --target redo_writer_cli
    fi
    # The dictionary of the rows scenario, for the target to load (TSM_FUZZ_DICTIONARY).
    "$writer" --scenario rows --out "$build/dict-rows.log" --dictionary-json "$build/dict-rows.json" >/dev/null 2>&1
    TSM_FUZZ_DICTIONARY=$(cd "$build" && pwd)/dict-rows.json
    export TSM_FUZZ_DICTIONARY
    # Small logs of every layout family the reader knows; each seed is one file.
    while read -r name options; do
        # shellcheck disable=SC2086
        "$writer" --out "$seeds/$name.log" $options >/dev/null 2>&1 ||
            { echo "build_and_run.sh: the fixture writer failed for $name ($options)" >&2; exit 1; }
    done <<'SEEDS'
rows-512 --scenario rows --sequence 11
rows-1024 --scenario rows --sequence 11 --block-size 1024
rows-4096 --scenario rows --sequence 11 --block-size 4096 --file-type 0x82
rows-big --scenario rows --sequence 11 --big-endian
rows-0x42 --scenario rows --sequence 11 --file-type 0x42
rows-19c --scenario rows --sequence 11 --compat 0x13000000 --con-id 3
rows-23ai-big --scenario rows --sequence 11 --compat 0x17000000 --con-id 3 --big-endian
rows-19c-nocon --scenario rows --sequence 11 --compat 0x13000000 --con-id 0
transactions --scenario transactions --sequence 5
transactions-19c --scenario transactions --sequence 5 --compat 0x13000000 --con-id 3
thread-9 --scenario rows --sequence 3 --thread 9
opaque-spanning --records 12 --record-size 400-3000 --seed 7
opaque-4096 --records 8 --record-size 3000-9000 --block-size 4096 --seed 3
opaque-big-1024 --records 10 --record-size 100-2500 --block-size 1024 --big-endian --seed 5
version9 --version9 --records 10 --record-size 100-1200
SEEDS
    real=../shared/realdata/oracle-free-23
    if ls "$real"/*.dbf >/dev/null 2>&1; then
        extra_corpus="$real"
    else
        echo "build_and_run.sh: no real logs in $real, seeding with the fixture writer's logs only" >&2
    fi
    dict=
    max_len=327680
    ;;
esac
if [ -d "tests/fuzz/corpus/$target" ]; then
    find "tests/fuzz/corpus/$target" -type f ! -name README.md -exec cp {} "$seeds/" \;
fi

if [ "${TSM_FUZZ_COVERAGE:-0}" = 1 ]; then
    cov="$build-cov"
    cflags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
    # shellcheck disable=SC2086
    CC=clang CXX=clang++ cmake -S . -B "$cov" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTSM_FUZZ=ON -DTSM_BUILD_TESTS=OFF -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
        -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
    cmake --build "$cov" --target "fuzz_$target"
    rm -f "$cov/fuzz.profraw"
    # shellcheck disable=SC2086
    LLVM_PROFILE_FILE="$cov/fuzz.profraw" ASAN_OPTIONS=detect_leaks=0 \
        "$cov/bin/fuzz_$target" -runs=0 -max_len="$max_len" "$corpus" "$seeds" ${extra_corpus:-}
    llvm-profdata merge -sparse "$cov/fuzz.profraw" -o "$cov/fuzz.profdata"
    llvm-cov report "$cov/bin/fuzz_$target" -instr-profile="$cov/fuzz.profdata" "$PWD/mine" "$PWD/plog"
    exit 0
fi

# shellcheck disable=SC2086
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
"$build/bin/fuzz_$target" "$corpus" "$seeds" ${extra_corpus:-} \
    ${dict:+-dict="$dict"} \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 ${TSM_FUZZ_ARGS:-}
