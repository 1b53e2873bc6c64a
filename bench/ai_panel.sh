#!/usr/bin/env bash
# The AI panel rendering a long streamed answer in the window program under Xvfb, beside the
# back end's delivery of the same stream to the page (needs root for the sshd fixture).
#   KELDARION_BIN=build/app/keldarion bench/ai_panel.sh   (BENCH_RUNS, BENCH_CHUNKS tune it;
#   KD_TEST_HTTP_SERVER names the scripted server, default build/tests/kd-test-http-server)
exec "$(dirname "$0")/in_window.sh" ai_panel
