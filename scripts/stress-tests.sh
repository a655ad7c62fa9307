#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh: build and all tests) again
# and again, each time in a fresh build tree, pinned to 2 cores (taskset) with
# a CPU hog on each of them: a small, busy machine. Tests that depend on the
# machine's speed fail here. Prints each failed run with its tests' names, and
# a summary; exits 1 when any run failed.
#   scripts/stress-tests.sh [RUNS]          (default 10)
# Environment:
#   STRESS_CPUS  the core pairs, one run at a time on each, side by side
#                (default "0,1 2,3"); e.g. "0,1" for one run at a time
#   STRESS_DIR   where the build trees and logs go (default build-stress)
#   STRESS_ARGS  extra ctest arguments, e.g. "-LE vm"
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-10}
read -r -a pairs <<<"${STRESS_CPUS:-0,1 2,3}"
out=$(mkdir -p "${STRESS_DIR:-build-stress}" && cd "${STRESS_DIR:-build-stress}" && pwd)
scripts/install-deps.sh

hogs=()
stop_hogs() { for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_hogs EXIT
for pair in "${pairs[@]}"; do
  for _ in 1 2; do
    taskset -c "$pair" sh -c 'while :; do :; done' &
    hogs+=($!)
  done
done

# One run: a fresh tree, scripts/test.sh on the pair's cores; its log and
# the names of its failed tests (ctest's list) next to the tree.
one_run() {
  local n=$1 pair=$2 tree="$out/run-$1" started status=0
  rm -rf "$tree"
  started=$(date +%s)
  # shellcheck disable=SC2086
  BUILD_DIR="$tree" taskset -c "$pair" scripts/test.sh ${STRESS_ARGS:-} >"$out/run-$n.log" 2>&1 || status=$?
  sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$out/run-$n.log" \
    >"$out/run-$n.failed"
  if [ "$status" -eq 0 ]; then
    echo "run $n (cores $pair): passed in $(($(date +%s) - started)) s"
  elif [ -s "$out/run-$n.failed" ]; then
    echo "run $n (cores $pair): FAILED in $(($(date +%s) - started)) s: $(paste -sd, "$out/run-$n.failed")"
  else
    echo "run $n (cores $pair): FAILED (exit $status) before the tests: see $out/run-$n.log"
    echo "(build or set-up)" >"$out/run-$n.failed"
  fi
  rm -rf "$tree"  # the log keeps what a failure needs
}

# Each pair takes the next run as soon as its last one is done.
slot() {
  local pair=$1 n
  while :; do
    n=$(flock "$out/.next" sh -c 'n=$(cat "$0/.next-n" 2>/dev/null || echo 1); echo $((n + 1)) >"$0/.next-n"; echo "$n"' "$out")
    [ "$n" -le "$runs" ] || return 0
    one_run "$n" "$pair"
  done
}
rm -f "$out/.next-n" "$out"/run-*.failed
echo "$runs runs of scripts/test.sh on cores ${pairs[*]} (each with 2 hogs); logs in $out"
slots=()
for pair in "${pairs[@]}"; do
  slot "$pair" &
  slots+=($!)
done
for pid in "${slots[@]}"; do wait "$pid"; done
stop_hogs

failed=$(cat "$out"/run-*.failed 2>/dev/null | sort | uniq -c | sort -rn || true)
bad=$(find "$out" -name 'run-*.failed' -size +0 | wc -l)
echo "==== $((runs - bad)) of $runs runs passed"
[ -z "$failed" ] || { echo "failures (runs):"; echo "$failed"; }
[ "$bad" -eq 0 ]
