#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and starts the tool against
# simulated control units on COM1..COM4. Without a display it starts the demo
# under Xvfb for a few seconds and saves a screenshot instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target orvel-service-demo
demo="$build/demo/orvel-service-demo"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$demo"
fi

shot="$build/demo-screenshot.png"
echo "No display found: running the demo under Xvfb for 5 s; screenshot: $shot"
tests/support/with_xvfb.sh bash -c '
  "$1" & pid=$!
  sleep 5
  import -window root "$2"
  kill "$pid"; wait "$pid" 2>/dev/null || true
' _ "$demo" "$shot"
