#!/usr/bin/env bash
# The two entry points of the README:
#   scripts/dev.sh run    set up, build and start Keldarion
#   scripts/dev.sh test   set up, build and run every test
#   scripts/dev.sh test ctest vitest   ... or only the stages named (format ctest fuzz vitest e2e)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
BUILD="${KELDARION_BUILD_DIR:-$root/build}"

# Each step stops the build on failure, also where a caller's `||` turns off `set -e`.
build() {
  bash scripts/setup.sh || return 1
  if [ -f ui/package.json ]; then
    (cd ui && npm run --silent build) || return 1
  fi
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
  cmake --build "$BUILD" -j"$(nproc)"
}

# C++ files that differ from .clang-format, and page code that ESLint rejects or that differs
# from the Prettier settings in ui/, fail the test run.
format_check() {
  local bad=() f status=0
  while IFS= read -r -d '' f; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
      bad+=("$f")
    fi
  done < <(find src app tests tools bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
  if ((${#bad[@]})); then
    printf 'format: not as .clang-format has it (clang-format -i): %s\n' "${bad[@]}" >&2
    status=1
  fi
  if [ -f ui/package.json ]; then
    (cd ui && npx --no-install eslint .) || status=1
    (cd ui && npx --no-install prettier --check --log-level warn 'src/**/*.{ts,tsx,css}') || {
      echo 'format: not as ui/.prettierrc.json has it (npx prettier --write in ui/)' >&2
      status=1
    }
  fi
  return $status
}

# Runs one stage of the test command, prints its wall time and keeps it for the summary.
times=()
timed() {
  local name="$1" start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  local line
  line="$(printf '%-10s %5ds  %s' "$name" $((SECONDS - start)) "$([ $rc = 0 ] && echo ok || echo FAILED)")"
  times+=("$line")
  echo "stage: $line"
  return $rc
}

ctest_stage() { (cd "$BUILD" && ctest --output-on-failure -j"$(nproc)"); }
vitest_stage() { (cd ui && npm test --silent); }
e2e_stage() { KELDARION_BIN="$BUILD/app/keldarion" bash tests/e2e/run.sh; }

STAGES=(format ctest fuzz vitest e2e)

case "${1:-}" in
  run)
    build
    exec "$BUILD/app/keldarion"
    ;;
  test)
    shift
    selected=("$@")
    ((${#selected[@]})) || selected=("${STAGES[@]}")
    for s in "${selected[@]}"; do
      case " ${STAGES[*]} " in
        *" $s "*) ;;
        *)
          echo "unknown stage: $s (stages: ${STAGES[*]})" >&2
          exit 2
          ;;
      esac
    done
    wants() { case " ${selected[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
    status=0
    timed build build || exit 1
    if wants format; then timed format format_check || status=1; fi
    if wants ctest; then timed ctest ctest_stage || status=1; fi
    if wants fuzz; then timed fuzz bash tests/fuzz/run.sh || status=1; fi
    if wants vitest && [ -f ui/package.json ]; then timed vitest vitest_stage || status=1; fi
    if wants e2e && [ -x tests/e2e/run.sh ]; then timed e2e e2e_stage || status=1; fi
    echo "stage times:"
    printf '  %s\n' "${times[@]}"
    exit $status
    ;;
  *)
    echo "usage: scripts/dev.sh run | test [${STAGES[*]}]..." >&2
    exit 2
    ;;
esac
