#!/usr/bin/env bash
# The process table and the tab tools' polling in the window program under Xvfb, against a
# loopback sshd whose `ps` prints a generated list (needs root), beside the back end's own round
# trips through keldarion-driver.
#   KELDARION_BIN=build/app/keldarion bench/panels.sh   (BENCH_RUNS, BENCH_PROCESSES, BENCH_TABS,
#   BENCH_POLL_SECONDS tune it; KELDARION_DRIVER names the driver, default build/keldarion-driver)
exec "$(dirname "$0")/in_window.sh" panels
