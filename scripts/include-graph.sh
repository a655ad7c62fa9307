#!/usr/bin/env bash
# Draws which top-level directories include which, from the #include "..."
# lines and the #include <dir/...> lines that name a directory of the tree,
# and fails when an include runs against the layering:
#   link/ includes only link/ (and the generated port_table.h),
#   sim/ includes nothing of link/ or ops/,
#   ops/ includes nothing of panel/ or eep/,
#   eep/ and panel/ include nothing of each other.
#   include-graph.sh [source root]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

dirs=(link ops panel eep sim demo bench fuzz tests)
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

# One "from to file included" line per include of the tree.
for dir in "${dirs[@]}"; do
  [ -d "$dir" ] || continue
  find "$dir" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) -print0 |
    while IFS= read -r -d '' file; do
      sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' \
        -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\(\(link\|ops\|panel\|eep\|sim\|demo\|bench\|fuzz\|tests\)\/[^>]*\)>.*/\1/p' \
        "$file" |
        while IFS= read -r included; do
          case $included in
            */*) to=${included%%/*} ;;
            *) if [ -e "$(dirname "$file")/$included" ]; then to=$dir; else to=generated; fi ;;
          esac
          echo "$dir $to $file $included"
        done
    done
done >"$edges"

echo "Include graph (directory -> directories it includes):"
for dir in "${dirs[@]}"; do
  targets=$(awk -v d="$dir" '$1 == d && $2 != d { print $2 }' "$edges" | sort -u | tr '\n' ' ' | sed 's/ $//')
  echo "  $dir -> ${targets:-(itself only)}"
done

violations=$(awk '
  $1 == "link" && $2 != "link" && !($2 == "generated" && $4 == "port_table.h") { print }
  $1 == "sim" && ($2 == "link" || $2 == "ops") { print }
  $1 == "ops" && ($2 == "panel" || $2 == "eep") { print }
  ($1 == "eep" && $2 == "panel") || ($1 == "panel" && $2 == "eep") { print }
' "$edges")
if [ -n "$violations" ]; then
  echo "Includes against the layering (panel -> ops -> link; sim stands apart; eep and panel apart):"
  echo "$violations" | awk '{ printf "  %s includes \"%s\"\n", $3, $4 }'
  exit 1
fi
echo "Layering holds: panel -> ops -> link; sim includes nothing of link or ops; eep and panel include nothing of each other."
