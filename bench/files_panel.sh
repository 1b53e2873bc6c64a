#!/usr/bin/env bash
# The Files tab in the window program under Xvfb: a folder of many entries opened, scrolled and
# searched by type-ahead, and a 2 MiB file opened in the editor, beside the back end's own
# listing through keldarion-driver (needs root: the loopback sshd fixture).
#   KELDARION_BIN=build/app/keldarion bench/files_panel.sh   (BENCH_RUNS, BENCH_ENTRIES tune it;
#   KELDARION_DRIVER names the driver, default build/keldarion-driver)
exec "$(dirname "$0")/in_window.sh" files_panel
