#!/usr/bin/env bash
# The bash completion of orvel-eep offers what the program takes: every
# command of its table, and each option for each command that takes it
# (read from eep/args.cpp, so that a new option without its completion fails).
#   completion_test.sh SOURCE_DIR
set -euo pipefail
root=$1
# shellcheck disable=SC1091
source "$root/eep/orvel-eep.bash-completion"
failed=0

offers() {  # offers WORD... : COMPREPLY for the words, the last being completed
  COMP_WORDS=(orvel-eep "$@")
  COMP_CWORD=$#
  _orvel_eep
  printf '%s\n' "${COMPREPLY[@]}"
}
expect() {  # expect WANTED WORD...
  local wanted=$1 offered
  shift
  # No pipe into grep -q: under pipefail its early exit would fail the writer.
  offered=$(offers "$@")
  if ! grep -qxF -- "$wanted" <<<"$offered"; then
    echo "FAILED: 'orvel-eep $*' does not offer $wanted" >&2
    failed=1
  fi
}

for command in $(grep -o '{"[a-z]*", [0-9-]*, [0-9-]*}' "$root/eep/args.cpp" | sed 's/{"\([a-z]*\)".*/\1/'); do
  expect "$command" ""
done
while read -r name short commands; do
  [ "$commands" = Global ] && commands="info read scan"
  for command in $commands; do
    expect "--$name" "$command" 1 -
    [ "$short" != 0 ] && expect "-${short//\'/}" "$command" 1 -
  done
done < <(sed -n '/^const OptionSpec Options/,/^};/p' "$root/eep/args.cpp" |
         sed -n 's/.*{"\([a-z-]*\)", \([^,]*\), [a-z]*, "\{0,1\}\([^",]*\)"\{0,1\},.*/\1 \2 \3/p')

expect COM3 --port C
expect srec read 1 --format s
expect ihex write 1 f --format i
expect --json --device /dev/null ports --j
[ "$(offers info 1 --ver)" = "--version" ] || { echo "FAILED: --ver does not complete to --version alone" >&2; failed=1; }
dir=$(mktemp -d)
mkdir "$dir/old-backup"
expect "$dir/old-backup" backup new --like "$dir/old"
expect "$dir/old-backup" verify "$dir/old"
rm -rf "$dir"
[ $failed = 0 ] && echo "completion: every command and option offered"
exit $failed
