#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (only the packages that are
# missing; PostgreSQL with orafce is the apply side's test target, see tools/pg_cluster.sh), then
# configures and builds into the given folder (default: build).
#   tools/setup.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build perl libperl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libdbi-perl libdbd-sqlite3-perl libsqlite3-dev
  postgresql postgresql-15-orafce libpq-dev libdbd-pg-perl)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  # The tests run private clusters only (tools/pg_cluster.sh): no system cluster is made.
  if ! dpkg -s postgresql-common >/dev/null 2>&1; then
    "${as_root[@]}" mkdir -p /etc/postgresql-common
    echo "create_main_cluster = false" | "${as_root[@]}" tee /etc/postgresql-common/createcluster.conf >/dev/null
  fi
  "${as_root[@]}" apt-get update -q
  # (Keep our createcluster.conf over the packaged one without asking.)
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
