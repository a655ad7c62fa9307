#!/usr/bin/env bash
# The bash completion of orvel-eep offers what the program takes: every
# command of its table, and each option for each command that takes it
# (read from eep/command_table.cpp and eep/args.cpp, so that a command or an
# option the built completion lacks fails);
# the values of --port, --format and --device, also after '='; nothing where
# a section number goes, files where write's FILE goes; for undo the ids of
# the journal that the built program made against the simulator.
#   completion_test.sh SOURCE_DIR ORVEL_EEP ORVEL_UNIT_SIM COMPLETION
set -uo pipefail
root=$1
eep=$2
sim=$3
completion=$4  # as the build wrote it from the tables
# shellcheck disable=SC1090
source "$completion"
failed=0
tmp=$(mktemp -d)
sim_pid=""
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$tmp"' EXIT

offers() {  # offers WORD... : COMPREPLY for the words, the last being completed, one a line
  COMP_WORDS=("$eep" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _orvel_eep
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
  return 0
}
expect() {  # expect WANTED WORD... : WANTED is among the offers
  local wanted=$1 got
  shift
  got=$(offers "$@")
  if ! grep -qxF -- "$wanted" <<<"$got"; then
    echo "FAILED: 'orvel-eep $*' does not offer $wanted" >&2
    failed=1
  fi
}
exactly() {  # exactly 'LINE...' WORD... : the offers are these lines, in this order ('' for none)
  local wanted=$1 got
  shift
  got=$(offers "$@")
  if [ "$got" != "$wanted" ]; then
    printf 'FAILED: orvel-eep %s<TAB>\n  offers: %s\n  wanted: %s\n' "$*" "${got//$'\n'/ }" "${wanted//$'\n'/ }" >&2
    failed=1
  fi
}
lines() { printf '%s\n' "$@"; }

# ---- Every command and option ----

# One line a command of the table: its name, then its own options.
rows=$(sed -n 's/^ *{"\([a-z]*\)", "[^"]*", "\([^"]*\)",.*/\1 \2/p' "$root/eep/command_table.cpp")
if [ -z "$rows" ]; then
  echo "FAILED: no command read from eep/command_table.cpp" >&2
  failed=1
fi
for command in $(cut -d' ' -f1 <<<"$rows"); do
  expect "$command" ""
done
while read -r name short scope; do
  if [ "$scope" = Global ]; then
    commands="info read scan"
  else
    commands=$(awk -v o="--$name" '{ for (i = 2; i <= NF; i++) if ($i == o) print $1 }' <<<"$rows")
  fi
  if [ -z "$commands" ]; then
    echo "FAILED: no command takes --$name" >&2
    failed=1
  fi
  for command in $commands; do
    expect "--$name" "$command" 1 -
    [ "$short" != 0 ] && expect "-${short//\'/}" "$command" 1 -
  done
done < <(sed -n '/^const OptionSpec Options/,/^};/p' "$root/eep/args.cpp" |
         sed -n 's/.*{"\([a-z-]*\)", \([^,]*\), [a-z]*, \([A-Za-z]*\),.*/\1 \2 \3/p')
expect --json --device /dev/null ports --j
exactly --version info 1 --ver

# ---- Values of options: "--opt V", "--opt=V" split at '=' (bash's default) and whole ----

formats=$(lines hex binary ihex srec)
ports=$(lines COM1 COM2 COM3 COM4)
exactly "$formats" read 1 --format ""
exactly "$formats" read 1 --format =
exactly ihex write 1 f --format = i
exactly "$(lines --format=hex --format=binary --format=ihex --format=srec)" read 1 --format=
exactly --format=srec read 1 --format=s
exactly "$ports" --port C
exactly COM3 --port COM3
exactly "$ports" --port =
exactly "$ports" info 1 --port = C
exactly "$(lines --port=COM1 --port=COM2 --port=COM3 --port=COM4)" --port=
exactly --port=COM2 info --port=COM2
# A value is no command: after "--format = hex" the command is still to come.
expect read --format = hex ""

# ---- Operands: section numbers, files, directories ----

mkdir -p "$tmp/files/old-backup"
touch "$tmp/files/x.ihx"
exactly "" write ""
exactly "" write "$tmp/files/x"           # a section number goes here, not a file
exactly "$tmp/files/x.ihx" write 2 "$tmp/files/x"
exactly "$tmp/files/x.ihx" write --format ihex 2 "$tmp/files/x"
exactly "$tmp/files/x.ihx" write --format = ihex 2 "$tmp/files/x"
exactly "$tmp/files/x.ihx" --port=COM2 write 2 "$tmp/files/x"
exactly "" write 2 "$tmp/files/x.ihx" ""   # write takes two operands
exactly "" read ""
exactly "" info 1 ""
exactly "$tmp/files/x.ihx" read 1 -o "$tmp/files/x"
expect "$tmp/files/old-backup" backup new --like "$tmp/files/old"
expect "$tmp/files/old-backup" verify "$tmp/files/old"

# ---- --device: /dev/serial/by-id first, then the ports; else files ----

dev=$tmp/dev
mkdir -p "$dev/serial/by-id"
touch "$dev/ttyS0" "$dev/ttyS1" "$dev/ttyUSB0" "$dev/ttyACM0" "$dev/tty0" "$dev/null"
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"
ln -s ../../ttyUSB7 "$dev/serial/by-id/usb-unplugged-if00-port0"  # a dangling name: gone
_orvel_eep_dev=$dev
devices=$(lines "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0" \
                "$dev/ttyS0" "$dev/ttyS1" "$dev/ttyUSB0" "$dev/ttyACM0")
exactly "$devices" --device ""
exactly "$devices" info 1 --device =
exactly "$dev/ttyUSB0" --device "$dev/ttyU"
exactly "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0" --device "$dev/serial/by-id/usb-F"
exactly "--device=$dev/ttyACM0" --device="$dev/ttyA"
exactly "$tmp/files/x.ihx" --device "$tmp/files/x"  # a path of its own
_orvel_eep_dev=/dev

# ---- undo: the ids the journal holds, newest first ----

export XDG_STATE_HOME=$tmp/state
unset ORVEL_JOURNAL ORVEL_SERIAL_PORTS
"$sim" --no-pace --link "$tmp/unit" >/dev/null 2>"$tmp/sim.log" &
sim_pid=$!
for _ in $(seq 200); do
  [ -e "$tmp/unit" ] && break
  sleep 0.05
done
if "$eep" -q --device "$tmp/unit" read 2 -o "$tmp/s2.hex" &&
   "$eep" -q --device "$tmp/unit" --no-verify write 2 "$tmp/s2.hex" &&
   "$eep" -q --device "$tmp/unit" --no-verify write 2 "$tmp/s2.hex"; then
  ids=$("$eep" journal | awk '{ print $1 }')
  [ "$ids" = "$(lines 2 1)" ] || { echo "FAILED: the journal lists ids '$ids', not 2 and 1" >&2; failed=1; }
  exactly "$(lines 2 1)" undo ""
  exactly "$(lines 2 1)" --port=COM1 undo --no-verify ""
  exactly 1 undo 1
  exactly "" undo 2 ""
else
  echo "FAILED: the writes that make the journal did not run" >&2
  cat "$tmp/sim.log" >&2
  failed=1
fi

[ $failed = 0 ] && echo "completion: every command, option, value and operand offered"
exit $failed
