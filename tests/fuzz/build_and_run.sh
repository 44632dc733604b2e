#!/bin/sh
# Builds the PLOG reader's fuzz target with clang in a build folder of its own and runs it for a
# bounded time, seeded with a sample PLOG, an empty PLOG (both written by the engine's writer)
# and the saved inputs under tests/fuzz/corpus/.
#
#   tests/fuzz/build_and_run.sh [SECONDS]      (default 60)
#
# TSM_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz). The working corpus and any
# crash, leak or timeout input land in that folder (corpus-plog/, artifacts/); a finding ends
# the run with a non-zero exit code. Keep an input that found a bug under tests/fuzz/corpus/.
set -eu

cd "$(dirname "$0")/../.."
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
cmake --build "$build" --target fuzz_plog_reader plog_sample

corpus="$build/corpus-plog"
seeds="$build/seeds-plog"
mkdir -p "$corpus" "$seeds" "$build/artifacts"
# The engine's runtime keeps some state for the life of the process; the writer runs are not
# what is tested here.
ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" "$seeds/sample.plog"
ASAN_OPTIONS=detect_leaks=0 "$build/bin/plog_sample" --empty "$seeds/empty.plog"
if [ -d tests/fuzz/corpus ]; then
    find tests/fuzz/corpus -type f ! -name README.md -exec cp {} "$seeds/" \;
fi

UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
"$build/bin/fuzz_plog_reader" "$corpus" "$seeds" \
    -dict=tests/fuzz/plog.dict \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1
