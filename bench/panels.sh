#!/usr/bin/env bash
# The process table and the tab tools' polling in the window program under Xvfb, against a
# loopback sshd whose `ps` prints a generated list (needs root), beside the back end's own round
# trips through keldarion-driver.
#   KELDARION_BIN=build/app/keldarion bench/panels.sh   (BENCH_RUNS, BENCH_PROCESSES, BENCH_TABS,
#   BENCH_POLL_SECONDS tune it; KELDARION_DRIVER names the driver, default build/keldarion-driver)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${KELDARION_BIN:=$here/../build/app/keldarion}"
: "${KELDARION_DRIVER:=$here/../build/keldarion-driver}"
export KELDARION_BIN KELDARION_DRIVER
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$here/panels.mjs"
