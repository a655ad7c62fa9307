#!/usr/bin/env bash
# Builds the two Debian packages (orvel-eep: the command-line tool and the
# simulator; orvel-service: the window and the demo) in their own build dir
# (Release) and checks them as a user's machine meets them: the files each
# holds against its list in expected-paths.txt, their dependencies, the
# manual pages' port table, the desktop entry, the AppStream metadata and
# lintian (no errors, no warnings); then installs orvel-eep alone with
# apt-get (no Qt library may come with it, and it must work against the
# installed simulator), then orvel-service beside it, starts the installed
# window under Xvfb (still running after 1 s, with the desktop entry's window
# class and the installed icon), and purges both again.
#   packaging/check.sh            # as root or with sudo; PACKAGE_BUILD_DIR overrides build-package
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${PACKAGE_BUILD_DIR:-$root/build-package}
packages=(orvel-eep orvel-service)
work=$(mktemp -d)
installed=0
declare -A deb

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "==== package: $*"; }
apt() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
# The paths listed under [PACKAGE] in expected-paths.txt.
listed_paths() {
  awk -v want="[$1]" '/^[[:space:]]*(#|$)/ { next }
                      /^\[/ { inside = ($1 == want); next }
                      inside { print $1 }' packaging/expected-paths.txt | sort -u
}
is_installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *'install ok installed' ]]; }
installed_packages() { dpkg-query -W -f='${Package} ${Status}\n' | awk '/install ok installed$/ { print $1 }' | sort; }
desktop_key() { sed -n "s/^$1=//p" "$work/orvel-service/usr/share/applications/orvel-service.desktop"; }
depends_of() { dpkg-deb -f "${deb[$1]}" Depends; }

clean_up() {
  if [ "$installed" = 1 ]; then apt purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap clean_up EXIT

# Two runs at once (from any checkout, as any user) would install and purge
# under each other. Read-only is enough for flock, so a lock file that
# another user made still serves.
lock=/tmp/orvel-package-check.lock
[ -e "$lock" ] || (umask 0 && : >>"$lock")
exec 9<"$lock"
flock 9

build_package() {
  step "build ($build)"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DORVEL_BUILD_TESTS=OFF -DORVEL_BUILD_BENCH=OFF -DORVEL_BUILD_FUZZ=OFF >"$work/build.log"
  cmake --build "$build" -j"$(nproc)" >>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }
  rm -f "$build"/*.deb
  (cd "$build" && cpack -G DEB >>"$work/build.log" 2>&1) || { tail -n 40 "$work/build.log"; fail "cpack"; }
  local package
  for package in "${packages[@]}"; do
    deb[$package]=$(ls "$build"/"${package}"_*.deb) || fail "cpack made no $package package"
    echo "${deb[$package]}"
    dpkg-deb -x "${deb[$package]}" "$work/$package"
  done
}

check_contents() {
  local package missing extra
  for package in "${packages[@]}"; do
    step "$package: contents against [$package] in packaging/expected-paths.txt"
    # Files and links only: the directories follow from them.
    dpkg-deb -c "${deb[$package]}" | awk '$1 !~ /^d/ { print $6 }' | sed 's#^\./#/#' | sort -u >"$work/held"
    listed_paths "$package" >"$work/expected"
    missing=$(comm -23 "$work/expected" "$work/held")
    extra=$(comm -13 "$work/expected" "$work/held")
    [ -z "$missing" ] || echo "missing from $package:"$'\n'"$missing"
    [ -z "$extra" ] || echo "in $package but not under [$package] in packaging/expected-paths.txt:"$'\n'"$extra"
    [ -z "$missing$extra" ] || fail "the files of $package differ from packaging/expected-paths.txt"
    echo "$(wc -l <"$work/held") files, as listed"
  done
}

check_dependencies() {
  step "Depends: orvel-eep names its libraries and no Qt; orvel-service needs this orvel-eep"
  local depends library version
  depends=$(depends_of orvel-eep)
  for library in libmd0 libudev1; do
    grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "orvel-eep's Depends lacks $library: $depends"
  done
  if grep -qiE 'qt' <<<"$depends"; then fail "orvel-eep depends on Qt: $depends"; fi
  echo "orvel-eep: $depends"
  depends=$(depends_of orvel-service)
  version=$(dpkg-deb -f "${deb[orvel-eep]}" Version)
  grep -qF "orvel-eep (= $version)" <<<"$depends" || fail "orvel-service's Depends lacks orvel-eep (= $version): $depends"
  grep -qE '(^|, )qt6-qpa-plugins(,|$)' <<<"$depends" || fail "orvel-service's Depends lacks qt6-qpa-plugins: $depends"
  echo "orvel-service: $depends"
}

check_manual_port_table() {
  local ports page n path program package
  ports=$(sed -n 's/^SERIAL_PORTS:STRING=//p' "$build/CMakeCache.txt")
  IFS=';' read -r -a paths <<<"$ports"
  for program in orvel-eep orvel-service; do
    step "$program(1) shows the build's port table"
    package=$program
    page=$(LC_ALL=C MANWIDTH=200 man -l "$work/$package/usr/share/man/man1/$program.1.gz" 2>/dev/null |
           col -bx | sed 's/^[[:space:]]*//')
    n=1
    for path in "${paths[@]}"; do
      grep -qxF "COM$n  $path" <<<"$page" || fail "$program(1) lacks 'COM$n  $path'"
      n=$((n + 1))
    done
    echo "COM1..COM4: $ports"
  done
}

check_metadata() {
  local tree=$work/orvel-service
  step "orvel-service: desktop-file-validate"
  desktop-file-validate "$tree/usr/share/applications/orvel-service.desktop"
  echo "ok"
  step "orvel-service: appstreamcli validate --no-net"
  local metainfo
  metainfo=$(ls "$tree"/usr/share/metainfo/*.metainfo.xml)
  appstreamcli validate --no-net "$metainfo"
  # The pieces that refer to each other must all be in the package.
  grep -q "<launchable type=\"desktop-id\">orvel-service.desktop</launchable>" "$metainfo" ||
    fail "the metainfo's launchable is not orvel-service.desktop"
  local binary
  for binary in $(sed -n 's#.*<binary>\(.*\)</binary>.*#\1#p' "$metainfo"); do
    [ -x "$tree/usr/bin/$binary" ] || fail "the metainfo provides $binary, orvel-service has no /usr/bin/$binary"
  done
  [ -f "$tree/usr/share/icons/hicolor/scalable/apps/$(desktop_key Icon).svg" ] ||
    fail "the desktop entry's icon $(desktop_key Icon) is not installed"
}

check_lintian() {
  local package
  for package in "${packages[@]}"; do
    step "$package: lintian --fail-on error,warning"
    lintian -I --show-overrides "${deb[$package]}" 2>&1 | grep -v 'running with root privileges' || true
    lintian --fail-on error,warning "${deb[$package]}" >/dev/null 2>&1 || fail "lintian reports errors or warnings on $package"
    echo "no errors, no warnings"
  done
}

refuse_if_installed() {
  local package
  for package in "${packages[@]}"; do
    if is_installed "$package"; then
      fail "$package is installed already; the check installs and purges its own build: apt-get purge ${packages[*]} first"
    fi
  done
}

# apt-get install of the built package, then the paths it must have put in place.
install_deb() {
  local package=$1 path
  installed=1
  apt install "${deb[$package]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install $package"; }
  is_installed "$package" || fail "$package is not installed after apt-get install"
  for path in $(listed_paths "$package"); do
    [ -e "$path" ] || fail "$path is missing after installing $package"
  done
}

install_eep_alone() {
  step "apt-get install orvel-eep alone: no Qt comes with it"
  refuse_if_installed
  installed_packages >"$work/before"
  install_deb orvel-eep
  installed_packages >"$work/after"
  local added qt
  added=$(comm -13 "$work/before" "$work/after")
  echo "installed:" $added
  qt=$(grep -E '^(lib)?qt6' <<<"$added" || true)
  [ -z "$qt" ] || fail "installing orvel-eep pulled in Qt:"$'\n'"$qt"
  # Qt may be on this machine already, for other reasons; what orvel-eep
  # needs, all the way down, must hold none of it either way.
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances orvel-eep | awk '/^[^ ]/ { print }' | sort -u >"$work/closure"
  qt=$(grep -E '^<?(lib)?qt6' "$work/closure" || true)
  [ -z "$qt" ] || fail "orvel-eep's dependencies reach Qt:"$'\n'"$qt"
  echo "its dependencies, all the way down: $(wc -l <"$work/closure") packages, none of Qt"
  qt=$(ldd /usr/bin/orvel-eep /usr/bin/orvel-unit-sim | grep -i qt || true)
  [ -z "$qt" ] || fail "the installed programs load Qt:"$'\n'"$qt"
}

run_installed_eep() {
  step "the installed orvel-eep against the installed orvel-unit-sim"
  local link=$work/unit sim info
  env -u ORVEL_SERIAL_PORTS /usr/bin/orvel-unit-sim --no-pace --link "$link" >"$work/sim.out" 2>"$work/sim.log" &
  sim=$!
  for _ in $(seq 100); do
    [ -e "$link" ] && break
    sleep 0.05
  done
  info=$(env -u ORVEL_SERIAL_PORTS ORVEL_JOURNAL=off /usr/bin/orvel-eep --device "$link" info 2 2>&1) || {
    kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true
    echo "$info"; cat "$work/sim.log"; fail "orvel-eep info 2"; }
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  echo "$info"
  grep -qE '^section +2 +address 0x00001100 +64 bytes$' <<<"$info" ||
    fail "orvel-eep info 2 did not show the simulator's section 2 (0x00001100, 64 bytes)"
}

install_service() {
  step "apt-get install orvel-service beside it"
  install_deb orvel-service
  echo "installed"
}

run_installed_tool() {
  step "the installed window under Xvfb"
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

purge_packages() {
  step "apt-get purge ${packages[*]}"
  apt purge "${packages[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get purge"; }
  installed=0
  local package left
  for package in "${packages[@]}"; do
    is_installed "$package" && fail "$package is still installed"
    left=$(listed_paths "$package" | while read -r path; do [ -e "$path" ] && echo "$path"; done || true)
    [ -z "$left" ] || fail "left behind after purging $package:"$'\n'"$left"
  done
  echo "removed, no file left"
}

refuse_if_installed
scripts/install-deps.sh
build_package
check_contents
check_dependencies
check_manual_port_table
check_metadata
check_lintian
install_eep_alone
run_installed_eep
install_service
run_installed_tool
purge_packages
echo "==== package: all checks passed"
