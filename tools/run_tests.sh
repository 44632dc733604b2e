#!/usr/bin/env bash
# Runs every test: the C++ unit tests and the Perl tests, in a normal build and again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the threaded apply's tests under
# ThreadSanitizer (skip both sanitizer rounds with --no-sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=1
[ "${1:-}" = "--no-sanitize" ] && sanitize=0

tools/setup.sh build
ctest --test-dir build --output-on-failure -j2

if [ $sanitize -eq 1 ]; then
  tools/setup.sh build-asan -DTSM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  ctest --test-dir build-asan --output-on-failure -j2
  tools/run_tsan.sh build-tsan
fi
echo "all tests passed"
