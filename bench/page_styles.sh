#!/usr/bin/env bash
# What the page keeps of a terminal's style sheets once they are gone, under Xvfb against a
# loopback sshd (needs root).
#   KELDARION_BIN=build/app/keldarion bench/page_styles.sh   (BENCH_CYCLES tunes it)
exec "$(dirname "$0")/in_window.sh" page_styles
