#!/usr/bin/env bash
# Terminal display throughput and Ctrl-C latency of the window program under Xvfb, against a
# loopback sshd (needs root).
#   KELDARION_BIN=build/app/keldarion bench/terminal_display.sh   (BENCH_RUNS, BENCH_BYTES tune it)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${KELDARION_BIN:=$here/../build/app/keldarion}"
export KELDARION_BIN
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$here/terminal_display.mjs"
