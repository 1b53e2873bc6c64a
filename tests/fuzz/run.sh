#!/usr/bin/env bash
# Builds the fuzz targets with clang (their own build folder, apart from the product's g++
# build) and runs them side by side, one per core, each for a bounded time on its committed
# seeds and the corpus it grew in earlier local runs. Inputs that once crashed a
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

# New inputs go to a corpus kept in the build folder, so local runs build on earlier ones; CI's
# fresh clone starts from the committed seeds, which stay small.
mkdir -p "$build/artifacts" "$build/corpus"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One target; its verdict is its exit status and the line it prints.
fuzz_target() {
  local t="$1" bin="$build/fuzz_$1" log="$build/artifacts/$1.log"
  local regressions=("$here/regressions/$t"/*)
  if [ -e "${regressions[0]}" ] && ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz: $t fails on a kept regression input (see $log)" >&2
    return 1
  fi
  mkdir -p "$build/corpus/$t"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "$here/seeds/$t" >"$log" 2>&1; then
    echo "fuzz: $t ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $t FAILED (see $log)" >&2
    grep -m3 -E 'ERROR|runtime error|deadly signal' "$log" >&2 || true
    return 1
  fi
}

# Side by side, one target per core; each leaves its verdict in a file.
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$build/artifacts/$t.status"
  (if fuzz_target "$t"; then v=ok; else v=failed; fi; echo "$v" >"$build/artifacts/$t.status") &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  [ "$(cat "$build/artifacts/$t.status" 2>/dev/null)" = ok ] || failed+=("$t")
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
