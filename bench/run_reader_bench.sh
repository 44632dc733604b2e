#!/usr/bin/env bash
# Reads a large generated redo log (1 GiB of 512-byte blocks by default) through the redo reader
# and prints its throughput next to a raw read-plus-checksum pass over the same file.
#   bench/run_reader_bench.sh [SIZE_MB] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1024}
build=${2:-build}
cmake --build "$build" --target redo_writer_cli reader_throughput >/dev/null
log=$(mktemp -d)/bench.log
trap 'rm -rf "$(dirname "$log")"' EXIT
"$build/bin/tessmark-redo-writer" --out "$log" --size-mb "$size" --sequence 7 --seed 3
"$build/bin/reader_throughput" "$log" 7 4194304 3
