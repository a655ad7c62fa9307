#!/usr/bin/env bash
# Builds the Debian package in its own build dir (Release) and checks it as a
# user's machine meets it: the files it holds against expected-paths.txt, the
# manual page's port table, the desktop entry, the AppStream metadata and
# lintian (no errors, no warnings); then installs it with apt-get, starts the
# installed tool under Xvfb (still running after 1 s, with the desktop entry's
# window class and the installed icon), and purges it again.
#   packaging/check.sh            # as root or with sudo; PACKAGE_BUILD_DIR overrides build-package
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${PACKAGE_BUILD_DIR:-$root/build-package}
package=orvel-service
work=$(mktemp -d)
installed=0
deb=""

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "==== package: $*"; }
apt() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
listed_paths() { grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' packaging/expected-paths.txt | sort -u; }
is_installed() { [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = 'install ok installed' ]; }
desktop_key() { sed -n "s/^$1=//p" "$work/root/usr/share/applications/$package.desktop"; }

clean_up() {
  if [ "$installed" = 1 ]; then apt purge "$package" >/dev/null || true; fi
  rm -rf "$work"
}
trap clean_up EXIT

build_package() {
  step "build ($build)"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCH=OFF -DORVEL_BUILD_FUZZ=OFF >"$work/build.log"
  cmake --build "$build" -j"$(nproc)" >>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB >>"$work/build.log" 2>&1) || { tail -n 40 "$work/build.log"; fail "cpack"; }
  deb=$(ls "$build"/${package}_*.deb)
  echo "$deb"
  dpkg-deb -x "$deb" "$work/root"
}

check_contents() {
  step "contents against packaging/expected-paths.txt"
  # Files and links only: the directories follow from them.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./#/#' | sort -u >"$work/held"
  listed_paths >"$work/expected"
  local missing extra
  missing=$(comm -23 "$work/expected" "$work/held")
  extra=$(comm -13 "$work/expected" "$work/held")
  [ -z "$missing" ] || echo "missing from the package:"$'\n'"$missing"
  [ -z "$extra" ] || echo "in the package but not in packaging/expected-paths.txt:"$'\n'"$extra"
  [ -z "$missing$extra" ] || fail "the package's files differ from packaging/expected-paths.txt"
  echo "$(wc -l <"$work/held") files, as listed"
}

check_dependencies() {
  step "Depends names the libraries orvel-eep is linked against"
  local depends library
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libmd0 libudev1; do
    grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
  done
  echo "$depends"
}

check_manual_port_table() {
  step "the tool's manual page shows the build's port table"
  local ports page n=1 path
  ports=$(sed -n 's/^SERIAL_PORTS:STRING=//p' "$build/CMakeCache.txt")
  page=$(LC_ALL=C MANWIDTH=200 man -l "$work/root/usr/share/man/man1/$package.1.gz" 2>/dev/null |
         col -bx | sed 's/^[[:space:]]*//')
  IFS=';' read -r -a paths <<<"$ports"
  for path in "${paths[@]}"; do
    grep -qxF "COM$n  $path" <<<"$page" || fail "orvel-service(1) lacks 'COM$n  $path'"
    n=$((n + 1))
  done
  echo "COM1..COM4: $ports"
}

check_metadata() {
  step "desktop-file-validate"
  desktop-file-validate "$work/root/usr/share/applications/$package.desktop"
  echo "ok"
  step "appstreamcli validate --no-net"
  local metainfo
  metainfo=$(ls "$work/root"/usr/share/metainfo/*.metainfo.xml)
  appstreamcli validate --no-net "$metainfo"
  # The pieces that refer to each other must all be in the package.
  grep -q "<launchable type=\"desktop-id\">$package.desktop</launchable>" "$metainfo" ||
    fail "the metainfo's launchable is not $package.desktop"
  local binary
  for binary in $(sed -n 's#.*<binary>\(.*\)</binary>.*#\1#p' "$metainfo"); do
    [ -x "$work/root/usr/bin/$binary" ] || fail "the metainfo provides $binary, the package has no /usr/bin/$binary"
  done
  [ -f "$work/root/usr/share/icons/hicolor/scalable/apps/$(desktop_key Icon).svg" ] ||
    fail "the desktop entry's icon $(desktop_key Icon) is not installed"
}

check_lintian() {
  step "lintian --fail-on error,warning"
  lintian -I --show-overrides "$deb" 2>&1 | grep -v 'running with root privileges' || true
  lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"
  echo "no errors, no warnings"
}

install_package() {
  step "apt-get install"
  is_installed && fail "$package is installed already; the check installs and purges its own build: apt-get purge $package first"
  installed=1
  apt install "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
  is_installed || fail "$package is not installed after apt-get install"
  local path
  for path in /usr/bin/orvel-service /usr/bin/orvel-unit-sim /usr/bin/orvel-service-demo \
              /usr/share/applications/$package.desktop /usr/share/icons/hicolor/48x48/apps/$package.png; do
    [ -e "$path" ] || fail "$path is missing after install"
  done
  echo "installed"
}

run_installed_tool() {
  step "the installed tool under Xvfb"
  cat >"$work/inside.sh" <<'INSIDE'
set -u
out=$1
env -u ORVEL_SERIAL_PORTS QT_QPA_PLATFORM=xcb /usr/bin/orvel-service &
app=$!
sleep 1
if ! kill -0 "$app" 2>/dev/null; then
  wait "$app"
  echo "ended by itself with exit code $?" >"$out"
  exit 1
fi
id=""
for _ in $(seq 50); do
  id=$(xdotool search --onlyvisible --name '^SW-ID : VANTERIS$' 2>/dev/null | sed -n 1p)
  [ -n "$id" ] && break
  sleep 0.1
done
echo "running after 1 s" >"$out"
if [ -n "$id" ]; then
  xprop -id "$id" WM_CLASS
  xprop -len 100000000 -id "$id" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'
fi >>"$out"
kill "$app"
wait "$app" 2>/dev/null
exit 0
INSIDE
  tests/support/with_xvfb.sh bash "$work/inside.sh" "$work/window" || {
    cat "$work/window" 2>/dev/null; fail "the installed tool did not keep running"; }
  cat "$work/window"
  grep -q '^WM_CLASS' "$work/window" || fail "the window did not appear"
  grep -qF "\"$(desktop_key StartupWMClass)\"" "$work/window" ||
    fail "the window's WM_CLASS does not name the desktop entry's StartupWMClass $(desktop_key StartupWMClass)"
  # 256 px exists only among the installed theme icons, not in the built-in one.
  grep -qF 'Icon (256 x 256)' "$work/window" || fail "the window does not show the installed theme icon"
}

purge_package() {
  step "apt-get purge"
  apt purge "$package" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
  installed=0
  is_installed && fail "$package is still installed"
  local left
  left=$(listed_paths | while read -r path; do [ -e "$path" ] && echo "$path"; done || true)
  [ -z "$left" ] || fail "left behind after purge:"$'\n'"$left"
  echo "removed, no file left"
}

scripts/install-deps.sh
build_package
check_contents
check_dependencies
check_manual_port_table
check_metadata
check_lintian
install_package
run_installed_tool
purge_package
echo "==== package: all checks passed"
