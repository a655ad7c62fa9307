#!/usr/bin/env bash
# The demo binary starts, names its simulated sections, and keeps running until stopped.
set -u
demo=$1
out=$(mktemp)
"$demo" >"$out" 2>&1 &
pid=$!
# Its list and banner, however long a busy machine takes to start it; an end before them fails.
listed() { grep -q "section   1  address 0x00001000    16 bytes" "$out" && grep -q "COM1..COM4" "$out"; }
for _ in $(seq 500); do
  listed && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
sleep 2  # and it still runs a while later
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the demo ended on its own:"; cat "$out"; exit 1
fi
kill "$pid"; wait "$pid" 2>/dev/null
cat "$out"
grep -q "section   1  address 0x00001000    16 bytes" "$out" || { echo "no section list"; exit 1; }
grep -q "COM1..COM4" "$out" || { echo "no port banner"; exit 1; }
echo "1 passed, 0 failed"
