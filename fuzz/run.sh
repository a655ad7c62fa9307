#!/bin/sh
# Builds the fuzzers with clang-14 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a while.
#
#   fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target, default 30. TARGET defaults to all eight. The build dir
# is build-fuzz (FUZZ_BUILD_DIR overrides; FUZZ_JOBS sets the build's jobs).
# ORVEL_WERROR=ON makes warnings errors, as CI does.
# Each run starts from the committed seeds in fuzz/corpus/TARGET and grows its own corpus in
# BUILD/fuzz-corpus/TARGET, so the committed seeds stay small. Crashing inputs
# land in BUILD/fuzz-artifacts/; the script exits non-zero if any target
# failed. Replay one with: BUILD/fuzz/TARGET CRASH-FILE
set -eu

seconds=${1:-30}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=${*:-fuzz_hex_text fuzz_frame fuzz_sim_input fuzz_port_map fuzz_exchange fuzz_manifest fuzz_section_list fuzz_section_file}
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz/run.sh: $cxx not found; on Debian: apt-get install clang-14 libclang-rt-14-dev" >&2
  exit 2
fi

CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DORVEL_BUILD_FUZZ=ON -DORVEL_BUILD_PANEL=OFF \
  -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEL_WERROR="${ORVEL_WERROR:-OFF}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target $targets

mkdir -p "$build/fuzz-artifacts"
failed=""
for target in $targets; do
  corpus=$build/fuzz-corpus/$target
  mkdir -p "$corpus"
  echo "== $target: $seconds s"
  if "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$target-" \
       "$corpus" "$root/fuzz/corpus/$target" 2>"$build/fuzz-artifacts/$target.log"; then
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" \
      "$build/fuzz-artifacts/$target.log" || true
  else
    echo "!! $target failed; log: $build/fuzz-artifacts/$target.log" >&2
    tail -n 30 "$build/fuzz-artifacts/$target.log" >&2
    failed="$failed $target"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz/run.sh: failed:$failed" >&2
  exit 1
fi
echo "fuzz/run.sh: no faults found"
