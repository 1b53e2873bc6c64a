#!/usr/bin/env bash
# Start-up time and memory at rest of the window program under Xvfb.
#   KELDARION_BIN=build/app/keldarion bench/startup.sh      (BENCH_RUNS, BENCH_REST_MS tune it)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${KELDARION_BIN:=$here/../build/app/keldarion}"
export KELDARION_BIN
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$here/startup.mjs"
