#!/bin/bash
# Starts the real orvel-service on an X server (Xvfb, Qt's xcb platform), takes a
# screenshot, checks the window's place and size and the lamps' off cells, and
# keeps the window's part of the screenshot as a PNG.
#   real_window_check.sh <orvel-service binary> <picture.png>
# Needs: xvfb (xvfb-run), xdotool, imagemagick (import), python3.
# Exits 77 (skipped) when xvfb-run is not installed.
set -euo pipefail

binary=$1
picture=$2

if ! command -v xvfb-run >/dev/null; then
  echo "SKIPPED: xvfb-run is not installed (Debian package xvfb); the real-window check needs it"
  exit 77
fi
for tool in xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (packages xdotool, imagemagick, python3)"; exit 1; }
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
  id=$(xdotool search --onlyvisible --name '^SW-ID : VANTERIS$' 2>/dev/null | head -n1 || true)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "FAILED: the window did not appear"; exit 1; }
sleep 1  # the first paints and some lamp ticks
xdotool getwindowgeometry --shell "$id" >"$work/geometry"
import -window root -depth 8 "ppm:$work/root.ppm"
kill -0 $app || { echo "FAILED: the tool ended by itself"; exit 1; }
INSIDE

xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/inside.sh" "$binary" "$work"

# shellcheck disable=SC1091
source "$work/geometry"  # X Y WIDTH HEIGHT
echo "window at ($X, $Y), $WIDTH x $HEIGHT"
mkdir -p "$(dirname "$picture")"

python3 - "$work/root.ppm" "$X" "$Y" "$WIDTH" "$HEIGHT" "$picture" <<'CHECK'
# Pixel checks on the screenshot, then the window's part of it as PNG (standard library only).
import struct, sys, zlib
path, x0, y0, w, h, picture = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
data = open(path, "rb").read()
fields, at = [], 0
while len(fields) < 4:  # P6 header: magic, width, height, maxval
    while data[at:at + 1].isspace(): at += 1
    start = at
    while not data[at:at + 1].isspace(): at += 1
    fields.append(data[start:at])
width = int(fields[1]); at += 1

def pixel(x, y):
    i = at + 3 * (y * width + x)
    return "%02X%02X%02X" % tuple(data[i:i + 3])

errors = []
if (x0, y0, w, h) != (302, 191, 414, 363):
    errors.append(f"window at ({x0}, {y0}) {w} x {h}, expected (302, 191) 414 x 363")
for name, (lx, ly) in {"receive": (401, 345), "send": (401, 354)}.items():
    for x in range(7):
        for y in range(7):
            if (x, y) in ((6, 0), (0, 6)): want = "C0C0C0"
            elif x == 0 or y == 0: want = "808080"
            elif x == 6 or y == 6: want = "FFFFFF"
            else: want = "000000"  # the off cell's inner square
            got = pixel(x0 + lx + x, y0 + ly + y)
            if got != want: errors.append(f"{name} lamp ({x},{y}): {got}, expected {want}")

rows = b"".join(b"\0" + data[at + 3 * ((y0 + y) * width + x0): at + 3 * ((y0 + y) * width + x0 + w)]
                for y in range(h))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
with open(picture, "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
print("picture:", picture)
for e in errors: print("FAILED:", e)
sys.exit(1 if errors else 0)
CHECK
