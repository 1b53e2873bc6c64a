#!/usr/bin/env bash
# Tab switching with every tab at rest and while a hidden tab floods, under Xvfb against a
# loopback sshd (needs root).
#   KELDARION_BIN=build/app/keldarion bench/tab_switch.sh   (BENCH_TABS, BENCH_RUNS tune it)
exec "$(dirname "$0")/in_window.sh" tab_switch
