#!/usr/bin/env bash
# The threaded apply under ThreadSanitizer: builds the session and applier tests with
# -fsanitize=thread (RelWithDebInfo) into the given folder (default: build-tsan) and runs the
# tests that start session threads, the threaded appliers' among them, on a private PostgreSQL
# cluster. Needs what tools/setup.sh installs.
#   tools/run_tsan.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-tsan}
cmake -S . -B "$build_dir" -G Ninja -DTSM_TSAN=ON >/dev/null
cmake --build "$build_dir" --target test_appliers test_apply_oci
# halt_on_error: a race fails its test; second_deadlock_stack: both stacks of a lock-order report.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build_dir" --output-on-failure -R '^(pg_cluster_start|pg_cluster_stop|AppliersThreaded\..*|AppliersConflictsThreaded\..*|Sessions\..*)$'
echo "threaded tests clean under ThreadSanitizer"
