#!/bin/bash
# Runs a command on an X server of its own (1024 x 768, 24 bits), with
# DISPLAY set, and answers the command's exit status; 77 when Xvfb is missing.
#   with_xvfb.sh COMMAND [ARG]...
# Xvfb picks a free display number itself and says which (-displayfd), so
# tests run side by side never race for one, as xvfb-run -a's guesses do.
set -euo pipefail

command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed (Debian package xvfb)"; exit 77; }
dir=$(mktemp -d)
xvfb=
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
# The number comes once the server takes clients; an end of file, if it died first.
read -r number <"$dir/display" || true
if [ -z "${number:-}" ]; then
  echo "FAILED: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$number" "$@" || status=$?
exit $status
