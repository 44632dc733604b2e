#!/usr/bin/env bash
# The main job, as far as the system goes today: the mine engine reads redo logs but does not yet
# turn them into PLOG files. This builds the system, runs the reference host's self-check, then
# generates a redo log with the fixture writer (64 MiB of 512-byte blocks), reads it end to end
# through the mine engine from the Perl host, and shows the start of the log with the dump tool.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh build
perl -Mblib=build perl/bin/tessmark --config perl/tessmark.conf.sample selfcheck

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bin/tessmark-redo-writer --out "$work/demo_1_42.log" --sequence 42 --size-mb 64 --seed 7
perl -Mblib=build perl/bin/tessmark --config perl/tessmark.conf.sample read-log --sequence 42 "$work/demo_1_42.log"
build/bin/tessmark-redo-dump "$work/demo_1_42.log" | head -n 24
