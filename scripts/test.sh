#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}
# ORVEL_WERROR=ON (as CI sets it) makes warnings errors.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR="${ORVEL_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)"
# Most tests wait on the line (retries take seconds), so run more than one per core.
jobs=$(( $(nproc) * 3 ))
ctest --test-dir "$build" -j"$jobs" --output-on-failure "$@"
