#!/usr/bin/env bash
# Prints the include graph between the folders of src/: one line "from -> to (n)" per pair of
# folders, n being the number of #include lines behind the edge. Includes within a folder and
# of system headers are left out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/src"
grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/[^"]+"' --include='*.hpp' --include='*.cpp' --include='*.h' . |
    sed -E 's|^\./([^/]+)/[^:]*:.*"([^"/]+)/.*"$|\1 \2|' |
    awk '$1 != $2 { n[$1 " -> " $2]++ } END { for (e in n) printf "%s (%d)\n", e, n[e] }' |
    sort
