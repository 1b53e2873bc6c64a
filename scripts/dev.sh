#!/usr/bin/env bash
# The two entry points of the README:
#   scripts/dev.sh run    set up, build and start Keldarion
#   scripts/dev.sh test   set up, build and run every test
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
BUILD="${KELDARION_BUILD_DIR:-$root/build}"

build() {
  bash scripts/setup.sh
  if [ -f ui/package.json ]; then
    (cd ui && npm run --silent build)
  fi
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"$(nproc)"
}

# C++ files that differ from .clang-format fail the test run.
format_check() {
  local bad=() f
  while IFS= read -r -d '' f; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
      bad+=("$f")
    fi
  done < <(find src app tests tools bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
  if ((${#bad[@]})); then
    printf 'format: not as .clang-format has it (clang-format -i): %s\n' "${bad[@]}" >&2
    return 1
  fi
}

case "${1:-}" in
  run)
    build
    exec "$BUILD/app/keldarion"
    ;;
  test)
    build
    status=0
    format_check || status=1
    (cd "$BUILD" && ctest --output-on-failure -j"$(nproc)") || status=1
    bash tests/fuzz/run.sh || status=1
    if [ -f ui/package.json ]; then
      (cd ui && npm test --silent) || status=1
    fi
    if [ -x tests/e2e/run.sh ]; then
      KELDARION_BIN="$BUILD/app/keldarion" bash tests/e2e/run.sh || status=1
    fi
    exit $status
    ;;
  *)
    echo "usage: scripts/dev.sh run|test" >&2
    exit 2
    ;;
esac
