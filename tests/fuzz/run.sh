#!/usr/bin/env bash
# Builds the fuzz targets with clang (their own build folder, apart from the product's g++
# build) and runs each for a bounded time on its committed seeds. Inputs that once crashed a
# target (regressions/<target>/) are replayed first. A crash, sanitizer report or leak fails
# the run; its input is left in the build folder's artifacts/.
#   KELDARION_FUZZ_SECONDS  seconds per target (default 20)
#   KELDARION_FUZZ_BUILD_DIR, KELDARION_JOBS, and target names as arguments to run only those.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${KELDARION_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${KELDARION_FUZZ_SECONDS:-20}"
jobs="${KELDARION_JOBS:-$(nproc)}"

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

if (($#)); then
  targets=("$@")
else
  targets=()
  for d in "$here"/seeds/*/; do targets+=("$(basename "$d")"); done
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz_$t"
  log="$build/artifacts/$t.log"
  regressions=("$here/regressions/$t"/*)
  if [ -e "${regressions[0]}" ] && ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz: $t fails on a kept regression input (see $log)" >&2
    failed+=("$t")
    continue
  fi
  # New inputs go to a scratch copy: the committed seeds stay small.
  mkdir -p "$work/$t"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$work/$t" "$here/seeds/$t" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $t FAILED (see $log)" >&2
    grep -m3 -E 'ERROR|runtime error|deadly signal' "$log" >&2 || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
