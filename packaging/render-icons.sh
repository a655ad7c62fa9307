#!/bin/sh
# Renders the committed hicolor PNGs of the application icon:
#   16 and 32 pixels from the window's own 16-colour XPMs (panel/resources),
#   so the menu, the taskbar and the window show the same picture at those sizes;
#   48 to 256 pixels from packaging/icons/orvel-service.svg.
# Needs: librsvg2-bin (rsvg-convert) and imagemagick (convert).
#   packaging/render-icons.sh      # then commit packaging/icons/*.png
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
icons=$root/packaging/icons

for tool in rsvg-convert convert; do
  command -v "$tool" >/dev/null || { echo "render-icons.sh: $tool is missing (librsvg2-bin, imagemagick)" >&2; exit 1; }
done

for size in 16 32; do
  # -strip and no date chunks: the same input gives the same bytes.
  convert "$root/panel/resources/app_icon_$size.xpm" -strip -define png:exclude-chunks=date,time \
    "PNG32:$icons/orvel-service-$size.png"
done
for size in 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$icons/orvel-service.svg" -o "$icons/orvel-service-$size.png"
done
ls -l "$icons"/*.png
