#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what clang-format makes of it with the
# checked-in .clang-format. `scripts/check-format.sh --fix` rewrites the files instead.
set -euo pipefail
root="$(dirname "$0")/.."
mode=(--dry-run -Werror)
for arg in "$@"; do
  if [[ "$arg" == "--fix" ]]; then mode=(-i); else root="$arg"; fi
done
cd "$root"
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (make deps installs it)" >&2
  exit 1
fi
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' '*.c' '*.cxx'
  else
    find src tests bench cmake -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \
      -o -name '*.c' -o -name '*.cxx' \) -print0
  fi
}
list_sources | xargs -0 -P "$(nproc)" -n 40 clang-format "${mode[@]}"
