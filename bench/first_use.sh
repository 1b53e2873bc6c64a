#!/usr/bin/env bash
# The first key, the first Files tool and its first listing in fresh windows under Xvfb, in two
# environments side by side, against a loopback sshd (needs root).
#   KELDARION_BIN=build/app/keldarion bench/first_use.sh   (BENCH_LAUNCHES, BENCH_ENV_A, BENCH_ENV_B)
exec "$(dirname "$0")/in_window.sh" first_use
