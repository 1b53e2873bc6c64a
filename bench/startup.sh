#!/usr/bin/env bash
# Start-up time and memory at rest of the window program under Xvfb, beside MiniBrowser.
#   KELDARION_BIN=build/app/keldarion bench/startup.sh      (BENCH_RUNS, BENCH_REST_MS tune it)
exec "$(dirname "$0")/in_window.sh" startup
