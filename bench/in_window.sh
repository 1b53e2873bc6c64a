#!/usr/bin/env bash
# Runs one window benchmark script (bench/<name>.mjs) under a virtual X screen inside a D-Bus
# session, with the built program and driver named in the environment.
#   bench/in_window.sh <name>   (KELDARION_BIN, KELDARION_DRIVER override the build's own)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${1:?usage: in_window.sh <benchmark name>}"
: "${KELDARION_BIN:=$here/../build/app/keldarion}"
: "${KELDARION_DRIVER:=$here/../build/keldarion-driver}"
export KELDARION_BIN KELDARION_DRIVER
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$here/$1.mjs"
