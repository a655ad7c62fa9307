#!/bin/bash
# Runs a command on an X server of its own (1024 x 768, 24 bits), with
# DISPLAY set, and answers the command's exit status; 77 when Xvfb is missing.
#   with_xvfb.sh COMMAND [ARG]...
# Xvfb picks a free display number itself and says which (-displayfd), so
# tests run side by side never race for one, as the guesses of xvfb-run's auto mode do.
# A server that is gone before it answers a client (another program's
# server took its number at the same moment) is replaced by a new one; the
# command runs once, on a server that answered. The server never resets: by
# default an X server resets when its last client leaves, and a client that
# connects during that reset (the command, right after the check's xdpyinfo
# left) is refused, more often the more loaded the machine.
set -euo pipefail

command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed (Debian package xvfb)"; exit 77; }
dir=$(mktemp -d)
xvfb=
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

# Starts a server; true with $number once it answers, false if it ends first.
start_server() {
  rm -f "$dir/display"
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb=$!
  number=
  read -r number <"$dir/display" || true  # its number once it takes clients; end of file if it died
  [ -n "$number" ] || return 1
  local tries=0
  until xdpyinfo -display ":$number" >/dev/null 2>&1; do
    kill -0 "$xvfb" 2>/dev/null || return 1
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { kill "$xvfb" 2>/dev/null; return 1; }
    sleep 0.05
  done
  kill -0 "$xvfb" 2>/dev/null  # the one that answered is this one
}

for attempt in 1 2 3 4 5; do
  start_server && break
  echo "with_xvfb: Xvfb (attempt $attempt) ended before it answered:" >&2
  cat "$dir/xvfb.log" >&2
  wait "$xvfb" 2>/dev/null || true
  xvfb=
  [ "$attempt" = 5 ] && { echo "FAILED: no X server could be started" >&2; exit 1; }
done
status=0
DISPLAY=":$number" "$@" || status=$?
if [ "$status" != 0 ] && ! kill -0 "$xvfb" 2>/dev/null; then
  echo "with_xvfb: the X server on :$number ended during the command:" >&2
  cat "$dir/xvfb.log" >&2
fi
exit $status
