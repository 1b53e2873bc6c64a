#!/usr/bin/env bash
# Runs the end-to-end tests of the real window: under a virtual X screen, inside a D-Bus
# session. KELDARION_BIN names the built program; extra arguments go to `node --test`
# (e.g. a single test file).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
: "${KELDARION_BIN:?KELDARION_BIN must name the built keldarion program}"
if [ ! -x "$KELDARION_BIN" ]; then
  echo "e2e: $KELDARION_BIN is not an executable; build the window program first" >&2
  exit 1
fi
export KELDARION_BIN
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(find "$here" -name '*.test.mjs' | sort)
fi
# One window at a time: screenshots show the whole screen.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
  node --test --test-concurrency=1 --test-timeout=300000 "${files[@]}"
