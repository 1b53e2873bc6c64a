#!/usr/bin/env bash
# The session search of the sidebar with many saved sessions, in the window program under Xvfb:
# each key typed into the search box, from its input event to the next frame after React's
# commit, when every session matches and when none does.
#   KELDARION_BIN=build/app/keldarion bench/session_search.sh   (BENCH_RUNS, BENCH_SESSIONS tune it)
exec "$(dirname "$0")/in_window.sh" session_search
