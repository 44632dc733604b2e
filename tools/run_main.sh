#!/usr/bin/env bash
# The main job. The mine engine cannot read redo logs yet, so for now this builds the system and
# runs the reference host's self-check: both engines load into perl, take their settings, report
# fatal errors back to the host and keep separate state.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh build
perl -Mblib=build perl/bin/tessmark --config perl/tessmark.conf.sample selfcheck
