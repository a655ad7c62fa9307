#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and starts the tool against
# simulated control units on COM1..COM4. Without a display it runs under Xvfb
# and saves a screenshot instead of waiting for the operator.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target orvel-service-demo
exec "$build/demo/orvel-service-demo"
