#!/usr/bin/env bash
# Checks that every C++ file of the tree is as clang-format (.clang-format) would
# write it; with --fix, writes them so. Debian 12's clang-format (14) is the reference:
# another version may break lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "format-check: clang-format not found (Debian: apt-get install clang-format)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.h.in')
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
else
  "$format" --dry-run --Werror "${files[@]}"
  echo "format-check: ${#files[@]} files as .clang-format writes them"
fi
