#!/usr/bin/env bash
# The Files tab in the window program under Xvfb: a folder of many entries opened, scrolled and
# searched by type-ahead, and a 2 MiB file opened in the editor, beside the back end's own
# listing through keldarion-driver (needs root: the loopback sshd fixture).
#   KELDARION_BIN=build/app/keldarion bench/files_panel.sh   (BENCH_RUNS, BENCH_ENTRIES tune it;
#   KELDARION_DRIVER names the driver, default build/keldarion-driver)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${KELDARION_BIN:=$here/../build/app/keldarion}"
: "${KELDARION_DRIVER:=$here/../build/keldarion-driver}"
export KELDARION_BIN KELDARION_DRIVER
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$here/files_panel.mjs"
