#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (skipped when all is present).
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  qt6-base-dev libgl-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick x11-apps
  fonts-liberation fonts-dejavu-core
  nlohmann-json3-dev libmd-dev libudev-dev
  dpkg-dev lintian desktop-file-utils appstream x11-utils man-db
  dbus at-spi2-core python3-pyatspi  # the panel as a screen reader sees it
  srecord  # srec_cat: the far side of the Intel HEX and S-record tests
  # the VM rig (tests/vm): a guest with Debian's kernel, a 16550 and a USB adapter
  qemu-system-x86 linux-image-amd64 busybox-static cpio python3
)

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = 'install ok installed' ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# env, so that sudo does not drop the setting
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
