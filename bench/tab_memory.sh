#!/usr/bin/env bash
# Anonymous memory of the window program and its page after tab cycles and flooded tabs, under
# Xvfb against a loopback sshd (needs root).
#   KELDARION_BIN=build/app/keldarion bench/tab_memory.sh   (BENCH_CYCLES, BENCH_FLOODS,
#   BENCH_FLOOD_SECONDS tune it)
exec "$(dirname "$0")/in_window.sh" tab_memory
