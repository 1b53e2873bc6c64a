#!/usr/bin/env bash
# Terminal display throughput and Ctrl-C latency of the window program under Xvfb, against a
# loopback sshd (needs root).
#   KELDARION_BIN=build/app/keldarion bench/terminal_display.sh   (BENCH_RUNS, BENCH_BYTES tune it)
exec "$(dirname "$0")/in_window.sh" terminal_display
