#!/bin/bash
# The real orvel-service on an X server (Xvfb) with an accessibility bus of its
# own (a private D-Bus session, at-spi-bus-launcher): what a screen reader is told.
#   atspi_check.sh <orvel-service binary>
# Needs: xvfb (Xvfb), dbus (dbus-run-session), at-spi2-core, python3-pyatspi.
# Exits 77 (skipped) when one of them is missing.
set -euo pipefail

binary=$1
here=$(cd "$(dirname "$0")" && pwd)
launcher=/usr/libexec/at-spi-bus-launcher
python=/usr/bin/python3  # Debian's, which has pyatspi

for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -x "$launcher" ] || { echo "SKIPPED: at-spi2-core is not installed"; exit 77; }
"$python" -c 'import pyatspi' 2>/dev/null || { echo "SKIPPED: python3-pyatspi is not installed"; exit 77; }

inside=$(mktemp)
trap 'rm -f "$inside"' EXIT
cat >"$inside" <<'INSIDE'
set -euo pipefail
binary=$1; probe=$2; launcher=$3; python=$4
"$launcher" --launch-immediately &
bus=$!
# Read is pressed over AT-SPI: its port leads nowhere, and nothing is remembered.
export XDG_CONFIG_HOME=$(mktemp -d) XDG_STATE_HOME=$(mktemp -d)
ORVEL_SERIAL_PORTS='/dev/orvel-atspi-no-port;;;' QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$binary" &
app=$!
trap 'kill $app $bus 2>/dev/null || true; rm -rf "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"' EXIT
"$python" "$probe"
INSIDE

"$here/../support/with_xvfb.sh" \
  dbus-run-session -- bash "$inside" "$binary" "$here/atspi_probe.py" "$launcher" "$python" 2> >(grep -v -e 'fd limit' -e 'XDG_RUNTIME_DIR' >&2)
