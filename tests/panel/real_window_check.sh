#!/bin/bash
# Starts the real orvel-service on an X server (Xvfb, Qt's xcb platform), takes a
# screenshot, checks the window's place and size, the hints it gives a window
# manager (fixed size: no maximise, no resizing) and the lamps' off cells, and
# keeps the window's part of the screenshot as a PNG.
#   real_window_check.sh <orvel-service binary> <picture.png>
# Needs: xvfb (Xvfb), xdotool, imagemagick (import, convert), x11-utils (xprop).
# Exits 77 (skipped) when Xvfb is not installed.
set -euo pipefail

binary=$1
picture=$2

if ! command -v Xvfb >/dev/null; then
  echo "SKIPPED: Xvfb is not installed (Debian package xvfb); the real-window check needs it"
  exit 77
fi
for tool in xdotool import convert xprop; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (packages xdotool, imagemagick, x11-utils)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs inside the X server: a 1024 x 768 desktop with no window manager, so the
# window has no decorations and sits where the tool put its frame.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
binary=$1; work=$2
QT_QPA_PLATFORM=xcb "$binary" &
app=$!
trap 'kill $app 2>/dev/null || true' EXIT
id=""
for _ in $(seq 100); do
  id=$(xdotool search --onlyvisible --name '^SW-ID : VANTERIS$' 2>/dev/null | sed -n 1p || true)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "FAILED: the window did not appear"; exit 1; }
sleep 1  # the first paints and some lamp ticks
xdotool getwindowgeometry --shell "$id" >"$work/geometry"
xprop -id "$id" _MOTIF_WM_HINTS WM_NORMAL_HINTS >"$work/hints"
import -window root -depth 8 "ppm:$work/root.ppm"
kill -0 $app || { echo "FAILED: the tool ended by itself"; exit 1; }
INSIDE

"$(dirname "$0")/../support/with_xvfb.sh" bash "$work/inside.sh" "$binary" "$work"

# shellcheck disable=SC1091
source "$work/geometry"  # X Y WIDTH HEIGHT
echo "window at ($X, $Y), $WIDTH x $HEIGHT"
mkdir -p "$(dirname "$picture")"

convert "$work/root.ppm" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "png:$picture"
echo "picture: $picture"

failed=0
if [ "$X,$Y,$WIDTH,$HEIGHT" != "302,191,414,363" ]; then
  echo "FAILED: window at ($X, $Y) $WIDTH x $HEIGHT, expected (302, 191) 414 x 363"
  failed=1
fi
# The Motif hints: flags, functions, decorations. A fixed frame is moved,
# minimised and closed: no resize (function 0x02, decoration 0x04) and no
# maximise (function 0x10, decoration 0x40).
read -r functions decorations < <(sed -n 's/^_MOTIF_WM_HINTS.*= *[^,]*, *\([^,]*\), *\([^,]*\),.*/\1 \2/p' "$work/hints")
if [ -z "${functions:-}" ]; then
  echo "FAILED: the window has no _MOTIF_WM_HINTS"
  failed=1
elif (( functions & 0x12 || decorations & 0x44 )); then
  echo "FAILED: the window manager may resize or maximise it: functions $functions, decorations $decorations"
  failed=1
fi
minimum=$(sed -n 's/.*minimum size: *//p' "$work/hints")
maximum=$(sed -n 's/.*maximum size: *//p' "$work/hints")
if [ -z "$minimum" ] || [ "$minimum" != "$maximum" ]; then
  echo "FAILED: the size hints allow resizing: minimum '$minimum', maximum '$maximum'"
  failed=1
fi
# Both lamps dark: every pixel of the off cell, its sunken edge included.
for lamp in "receive 401 345" "send 401 354"; do
  read -r name lx ly <<<"$lamp"
  convert "$picture" -crop "7x7+$lx+$ly" +repage -depth 8 txt:- | awk -v name="$name" '
    NR > 1 {
      split($1, at, /[,:]/); x = at[1]; y = at[2]; got = substr($3, 2, 6)
      if ((x == 6 && y == 0) || (x == 0 && y == 6)) want = "C0C0C0"
      else if (x == 0 || y == 0) want = "808080"
      else if (x == 6 || y == 6) want = "FFFFFF"
      else want = "000000"
      n++
      if (toupper(got) != want) { printf "FAILED: %s lamp (%d,%d): %s, expected %s\n", name, x, y, got, want; bad = 1 }
    }
    END { if (n != 49) { printf "FAILED: %s lamp: %d pixels read\n", name, n; bad = 1 }; exit bad }' || failed=1
done
exit $failed
