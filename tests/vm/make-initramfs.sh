#!/usr/bin/env bash
# Builds the guest's initramfs: static busybox, orvel-eep with the shared
# libraries ldd names, the modules for the USB serial adapter and the
# command channel, and the init that runs what the host sends.
# Usage: make-initramfs.sh KERNEL-VERSION ORVEL-EEP LINE-PROBE OUTPUT
set -euo pipefail
kver=$1 eep=$2 probe=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
moddir=/lib/modules/$kver
busybox=$(command -v busybox)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,etc,lib/modules}

cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -sf busybox "$root/bin/$applet"
done

# The program and its loader and libraries, at the paths ldd gives.
copy_with_path() { mkdir -p "$root$(dirname "$1")"; cp -L "$1" "$root$1"; }
cp "$eep" "$root/bin/orvel-eep"
cp "$probe" "$root/bin/vm-line-probe"
for program in "$eep" "$probe"; do
  for lib in $(ldd "$program" 2>/dev/null | awk '/=> \//{print $3} /^\t\//{print $1}'); do
    copy_with_path "$lib"
  done
done

# Modules in load order: each one's dependencies (modules.dep) before it.
wanted=(virtio_pci virtio_console uhci_hcd ftdi_sio)
declare -A seen=()
order=()
add_module() {
  local name=${1//-/_} line path deps
  line=$(awk -v n="$name" -F: '{ f = $1; sub(/.*\//, "", f); sub(/\.ko.*$/, "", f); gsub(/-/, "_", f)
                                 if (f == n) { print; exit } }' "$moddir/modules.dep")
  [ -n "$line" ] || { grep -q "/${1}.ko" "$moddir/modules.builtin" || \
                      grep -q "/${1//_/-}.ko" "$moddir/modules.builtin" || \
                      { echo "module $1 not found in $moddir" >&2; exit 1; }; return 0; }
  path=${line%%:*}
  [ -n "${seen[$path]:-}" ] && return 0
  seen[$path]=1
  deps=${line#*:}
  for dep in $deps; do
    local base=${dep##*/}; add_module "${base%%.ko*}"
  done
  order+=("$path")
}
for m in "${wanted[@]}"; do add_module "$m"; done
: > "$root/etc/modules"
for path in "${order[@]}"; do
  file=${path##*/}
  case "$file" in
    *.ko.xz) xz -dc "$moddir/$path" > "$root/lib/modules/${file%.xz}"; file=${file%.xz} ;;
    *.ko.zst) zstd -qdc "$moddir/$path" > "$root/lib/modules/${file%.zst}"; file=${file%.zst} ;;
    *) cp "$moddir/$path" "$root/lib/modules/$file" ;;
  esac
  echo "$file" >> "$root/etc/modules"
done

cp "$here/init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out"
