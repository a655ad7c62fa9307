"""The rig's case table: each orvel-eep command and each line fault on the
guest's 16550 (ttyS1) and FTDI adapter (ttyUSB0), checked against what the
simulator logged and what it holds afterwards. A case names the sound
behaviour; one whose fix is not in the tree yet carries its reason and is
shown as XFAIL, never silently left out."""

import os
import re
import signal
import time

import tables

USB = "ttyUSB0"
UART = "ttyS1"

# Shell functions every guest script starts with.
PRELUDE = r"""
mark() { echo "MARK $*" >&3; }
# Waits (up to $3 tenths of a second, default 600) for text $2 in file $1.
wait_text() { n=0; until grep -q "$2" "$1" 2>/dev/null; do n=$((n+1)); [ $n -gt ${3:-600} ] && return 1; sleep 0.1; done; }
# Waits for a device node to come (present) or go (missing).
wait_node() { n=0; while :; do
  if [ -e "$1" ]; then [ "$2" = present ] && return 0; else [ "$2" = missing ] && return 0; fi
  n=$((n+1)); [ $n -gt 600 ] && return 1; sleep 0.1; done; }
# The 16550's modem-control lines as the driver reports them, without opening it.
uart_lines() { grep '^1:' /proc/tty/driver/serial | grep -o 'RTS\|DTR' | tr '\n' ' '; echo; }
"""


class Result:
    def __init__(self, name, line, expected, got, ok, xfail=None, seconds=0.0):
        self.name, self.line, self.expected, self.got = name, line, expected, got
        self.xfail, self.seconds = xfail, seconds
        if ok:
            self.verdict = "PASS"
        elif xfail:
            self.verdict = "XFAIL"
        else:
            self.verdict = "FAIL"


class Rig:
    """What a case works with: the guest, the far ends, a work folder."""

    def __init__(self, guest, ends, work):
        self.guest, self.ends, self.work = guest, ends, work

    def sh(self, script, timeout=120):
        return self.guest.run(PRELUDE + script, timeout)

    def start(self, script):
        return self.guest.start(PRELUDE + script)

    def unit(self, line, *options, table=None):
        """A fresh simulated unit on the line, holding table (default: the rig's)."""
        end = self.ends[line]
        end.stop()  # it saves its own table on the way out
        path = os.path.join(self.work, f"unit-{line}-{end.runs + 1}.txt")
        tables.save(path, table or tables.default())
        end.start(*options, sections=path)
        return self.ends[line]

    def unit_table(self, line):
        """The unit's sections as it saved them when it ended."""
        end = self.ends[line]
        end.stop()
        return tables.load(end.sections)


# ---- Guest output ----

def eep_script(line, args, out="/tmp/eep.out"):
    return f"orvel-eep --device /dev/{line} {args} > {out} 2>&1; echo \"rc=$?\"; cat {out}\n"


def exit_code(text, key="rc"):
    m = re.search(rf"^{key}=(\d+)$", text, re.M)
    return int(m.group(1)) if m else None


def hex_bytes(text):
    """The bytes of orvel-eep's hex text (16 to a line), other lines skipped."""
    out = []
    for row in text.splitlines():
        words = row.split()
        if words and all(re.fullmatch(r"[0-9A-Fa-f]{2}", w) for w in words):
            out += [int(w, 16) for w in words]
    return bytes(out)


def first_message(text):
    for row in text.splitlines():
        if row.startswith("orvel-eep: "):
            return row[len("orvel-eep: "):]
    return ""


def messages(text):
    return [r[len("orvel-eep: "):] for r in text.splitlines() if r.startswith("orvel-eep: ")]


def bad_frames(end):
    return [r for r in end.received() if r.startswith("bad frame") or r.startswith("stray")]


def same_after_byte0(a, b):
    """Byte 0 carries the write's checksum on the unit: compare 1..n-1."""
    return len(a) == len(b) and a[1:] == b[1:]


# ---- Commands on a healthy unit ----

def case_info(rig, line):
    end = rig.unit(line)
    rc, out = rig.sh(eep_script(line, "info 1 2 3 4"))
    table = tables.default()
    want = [f"section {n:3d}  address 0x{s.address:08X} {len(s.data):6d} bytes" for n, s in table.items()]
    got_lines = [r for r in out.splitlines() if r.startswith("section")]
    asked = end.received()
    ok = (exit_code(out) == 0 and [" ".join(g.split()) for g in got_lines] == [" ".join(w.split()) for w in want]
          and asked == [f"section info {n}" for n in table])
    return f"rc={exit_code(out)}, {len(got_lines)} sections, unit asked {asked}", ok


def case_read_burst(rig, line):
    end = rig.unit(line)
    rc, out = rig.sh(eep_script(line, "read 4"))
    data = hex_bytes(out)
    want = tables.default()[4].data
    reads = [r for r in end.received() if r.startswith("read")]
    ok = exit_code(out) == 0 and data == want and not bad_frames(end) and reads
    return f"rc={exit_code(out)}, {len(data)} bytes {'match' if data == want else 'DIFFER'}, {len(reads)} read requests", ok


def case_write_verify(rig, line):
    end = rig.unit(line)
    new = bytes([0]) + bytes((0xA5 ^ i) & 0xFF for i in range(1, 256))
    text = tables.hex_text(new)
    rc, out = rig.sh(f"cat > /tmp/s3.hex <<'EOF'\n{text}EOF\n" + eep_script(line, "write 3 /tmp/s3.hex --verify"))
    asked = end.received()
    saved = rig.unit_table(line)[3].data
    ok = (exit_code(out) == 0 and "commit 3" in asked and same_after_byte0(saved, new)
          and any("verified" in m for m in messages(out)))
    return (f"rc={exit_code(out)}, '{first_message(out)}', commit {'seen' if 'commit 3' in asked else 'MISSING'}, "
            f"unit holds {'new' if same_after_byte0(saved, new) else 'OLD'} bytes"), ok


def backup_files_match(out, table):
    """Every saved file's bytes as the unit holds them."""
    for n, section in table.items():
        m = re.search(rf"^--- section-{n:03d}.hex\n(.*?)(?=^--- |\Z)", out, re.M | re.S)
        if not m or hex_bytes(m.group(1)) != section.data:
            return False
    return True


def dump_backup(folder):
    return f"for f in {folder}/section-*.hex; do echo \"--- ${{f##*/}}\"; cat \"$f\"; done; " \
           f"echo '--- manifest'; cat {folder}/manifest.json\n"


def case_backup(rig, line):
    end = rig.unit(line)
    folder = f"/tmp/backup-{line}"
    rc, out = rig.sh(f"rm -rf {folder}\n" + eep_script(line, f"backup {folder} --sections 1-4") + dump_backup(folder))
    table = tables.default()
    infos = [r for r in end.received() if r.startswith("section info")]
    complete = '"complete": true' in out
    ok = exit_code(out) == 0 and complete and backup_files_match(out, table) and len(infos) >= 4
    return f"rc={exit_code(out)}, complete={complete}, files {'match' if backup_files_match(out, table) else 'DIFFER'}", ok


def case_verify(rig, line):
    folder = ensure_backup(rig, line)
    rig.unit(line)
    rc, same = rig.sh(eep_script(line, f"verify {folder}"))
    changed = tables.default()
    changed[2].data = changed[2].data[:5] + bytes([changed[2].data[5] ^ 0xFF]) + changed[2].data[6:]
    rig.unit(line, table=changed)
    rc, differ = rig.sh(eep_script(line, f"verify {folder}"))
    ok = exit_code(same) == 0 and exit_code(differ) == 3 and re.search(r"\b5\b|0x0*5\b", differ)
    return f"same unit rc={exit_code(same)}, changed byte 5 of section 2 rc={exit_code(differ)}", bool(ok)


def case_restore(rig, line):
    folder = ensure_backup(rig, line)
    scrambled = tables.default()
    for n in (1, 2, 3):
        scrambled[n].data = bytes([0]) + bytes(0x5A for _ in scrambled[n].data[1:])
    end = rig.unit(line, table=scrambled)
    rc, out = rig.sh(eep_script(line, f"restore {folder} --verify", "/tmp/restore.out"))
    asked = end.received()
    saved = rig.unit_table(line)
    want = tables.default()
    restored = all(same_after_byte0(saved[n].data, want[n].data) for n in (1, 2, 3))
    commits = [r for r in asked if r.startswith("commit")]
    ok = exit_code(out) == 0 and restored and commits == ["commit 1", "commit 2", "commit 3"]
    return f"rc={exit_code(out)}, {commits}, unit {'restored' if restored else 'NOT restored'}", ok


# The output file goes first: the shell that starts the tool in the
# background may truncate it only after wait_text has found the prompt an
# earlier case left there, before this tool has the port.
TAT_SCRIPT = """
rm -f /tmp/tat.out
orvel-eep --device /dev/{line} tat > /tmp/tat.out 2>&1 &
pid=$!
if wait_text /tmp/tat.out "Waiting for ignition"; then
{during}
mark waiting
fi
wait $pid; echo "rc=$?"; cat /tmp/tat.out
"""


def ignition(end):
    """The simulator's ignition; once more should a loaded machine have kept
    the tool from its wait when the first wake-up byte came."""
    for _ in range(3):
        end.proc.send_signal(signal.SIGUSR1)
        if end.wait_log("wake-up answer 4F", 10):
            return


def run_tat(rig, line, during="", on_wait=None):
    """Starts tat in the guest; once the tool waits and the guest's during
    script has run, on_wait(end) plays the unit's side. The port is open and
    purged before the prompt, so a wake-up byte from then on is taken."""
    end = rig.ends[line]
    case_id = rig.start(TAT_SCRIPT.format(line=line, during=during))
    waiting = rig.guest.wait_mark("waiting", 60)
    if waiting:
        (on_wait or ignition)(end)
    rc, out = rig.guest.finish(case_id, 90)
    return waiting, out or ""


def case_tat(rig, line):
    end = rig.unit(line)
    waiting, out = run_tat(rig, line)
    asked = end.received()
    ok = waiting and exit_code(out) == 0 and "wake-up answer 4F" in asked
    return f"rc={exit_code(out)}, '{messages(out)[-1] if messages(out) else ''}', unit got {asked}", ok


def case_modem_and_settings(rig, line):
    rig.unit(line)
    before = "stty -F /dev/{0} 19200; stty -g -F /dev/{0} > /tmp/stty.before; stty -a -F /dev/{0} 2>/dev/null > /tmp/stty-a.before\n".format(line)
    # Whether the tool holds the line as its prompt says, then the driver's
    # register (read without an open), then the lines through an open of their own.
    during = f"echo \"tool holds: $(ls -l /proc/$pid/fd | grep -c /dev/{line})\" > /tmp/lines.out\n"
    if line == UART:
        during += "echo \"register during: $(uart_lines)\" >> /tmp/lines.out\n"
    during += f"vm-line-probe modem /dev/{line} > /tmp/probe.out; echo \"during: $(cat /tmp/probe.out)\" >> /tmp/lines.out\n"
    rig.sh(before)
    waiting, out = run_tat(rig, line, during=during)
    after = ("cat /tmp/lines.out; stty -g -F /dev/{0} > /tmp/stty.after\n"
             "cmp -s /tmp/stty.before /tmp/stty.after && echo 'settings: same' || "
             "{{ echo 'settings: CHANGED'; stty -a -F /dev/{0} 2>/dev/null | diff /tmp/stty-a.before - ; }}\n").format(line)
    if line == UART:
        after = "echo \"register after: $(uart_lines)\"\n" + after
    after += "stty -F /dev/{0} 9600\n".format(line)
    rc, report = rig.sh(after)
    during_up = re.search(r"during: modem lines: DTR RTS", report) is not None
    held = re.search(r"tool holds: (\d+)", report)
    held = held.group(1) if held else "?"
    same = "settings: same" in report
    if line == UART:
        reg_during = re.search(r"register during: (.*)", report).group(1).split()
        reg_after = re.search(r"register after: (.*)", report).group(1).split()
        down = reg_after == []
        ok = waiting and exit_code(out) == 0 and during_up and sorted(reg_during) == ["DTR", "RTS"] and down and same
        got = (f"rc={exit_code(out)}, tool's descriptors on it {held}, TIOCMGET open: "
               f"{'DTR+RTS' if during_up else 'NOT up'}, MCR open {reg_during}, "
               f"closed {reg_after}, settings {'same' if same else 'CHANGED'}")
    else:
        ok = waiting and exit_code(out) == 0 and during_up and same
        got = (f"rc={exit_code(out)}, tool's descriptors on it {held}, TIOCMGET open: "
               f"{'DTR+RTS' if during_up else 'NOT up'}, closed: not readable "
               f"(an open raises them), settings {'same' if same else 'CHANGED'}")
    return got, ok


def case_ports(rig, _line):
    uart, usb = rig.unit(UART), rig.unit(USB)
    rc, out = rig.sh("ORVEL_SERIAL_PORTS='/dev/ttyS0;/dev/ttyS1;/dev/ttyS2;/dev/ttyUSB0' orvel-eep ports "
                     "> /tmp/ports.out 2>&1; echo \"rc=$?\"; cat /tmp/ports.out\n")
    rig.ports_out = out
    sent = uart.received() + usb.received()
    free = [re.search(rf"^COM\d\s+/dev/{d}\s.*present.*accessible.*free", out, re.M) for d in ("ttyS1", "ttyUSB0")]
    ok = exit_code(out) == 0 and all(free) and not sent
    return f"rc={exit_code(out)}, ttyS1/ttyUSB0 {'free' if all(free) else 'NOT free'}, bytes sent {sent}", ok


def ports_row(rig, device):
    m = re.search(rf"^COM\d\s+/dev/{device}\s+(.*)$", getattr(rig, "ports_out", ""), re.M)
    return " ".join(m.group(1).split()) if m else "(no row)"


def case_ports_no_uart(rig, _line):
    row = ports_row(rig, "ttyS2")
    return row, "free" not in row.split()


def case_ports_console(rig, _line):
    row = ports_row(rig, "ttyS0")
    return row, "console" in row


# ---- A unit that goes away, stalls or repeats ----

# A unit that dies as a request comes in goes silent itself (--silent-from),
# so that no answer can slip out before the rig acts on the simulator's log;
# the kill afterwards only makes the death final.

def case_dead_info(rig, line):
    end = rig.unit(line)
    end.kill()
    started = time.monotonic()
    rc, out = rig.sh(eep_script(line, "info 1"))
    took = time.monotonic() - started
    msg = first_message(out)
    ok = exit_code(out) == 1 and msg == "section 1: Error reading section params"
    return f"rc={exit_code(out)}, '{msg}' after {took:.1f} s", ok


def case_dead_backup(rig, line):
    end = rig.unit(line, "--silent-from", "section info 2")
    folder = f"/tmp/lost-{line}"
    case_id = rig.start(f"rm -rf {folder}\n" + eep_script(line, f"backup {folder} --sections 1-4") +
                        f"cat {folder}/manifest.json\n")
    end.wait_log("<- section info 2", 60)
    end.kill()
    rc, out = rig.guest.finish(case_id, 180)
    out = out or ""
    msg = [m for m in messages(out) if "stopped answering" in m]
    complete = '"complete": true' in out
    ok = exit_code(out) == 1 and not complete and msg and "after section 1" in msg[0]
    return f"rc={exit_code(out)}, complete={complete}, '{(msg or messages(out)[-1:] or [''])[0]}'", bool(ok)


def ensure_backup(rig, line):
    """The backup the verify and restore cases work from, made on a healthy unit if missing."""
    folder = f"/tmp/backup-{line}"
    rc, out = rig.sh(f"[ -f {folder}/manifest.json ] && echo there\n")
    if "there" not in out:
        rig.unit(line)
        rig.sh(f"rm -rf {folder}\n" + eep_script(line, f"backup {folder} --sections 1-4"))
    return folder


def dies_during(rig, line, command, trigger):
    """Runs command on a unit that dies as the request traced as trigger comes in."""
    end = rig.unit(line, "--silent-from", trigger, table=tables.default())
    case_id = rig.start(eep_script(line, command))
    seen = end.wait_log("<- " + trigger, 90)
    end.kill()
    rc, out = rig.guest.finish(case_id, 180)
    return seen, out or ""


def case_dead_verify(rig, line):
    folder = ensure_backup(rig, line)
    seen, out = dies_during(rig, line, f"verify {folder}", "section info 2")
    lost = [m for m in messages(out) if "stopped answering after section 1" in m]
    ok = seen and exit_code(out) == 1 and lost
    return f"rc={exit_code(out)}, '{(lost or messages(out)[-1:] or [''])[0]}'", bool(ok)


def case_dead_restore_check(rig, line):
    """Dies while the restore compares the backup with the unit: nothing may be written."""
    folder = ensure_backup(rig, line)
    seen, out = dies_during(rig, line, f"restore {folder}", "section info 2")
    lost = [m for m in messages(out) if "stopped answering after section 1" in m]
    writes = [r for r in rig.ends[line].received() if r.startswith("write") or r.startswith("commit")]
    ok = seen and exit_code(out) == 1 and lost and not writes
    return f"rc={exit_code(out)}, '{(lost or messages(out)[-1:] or [''])[0]}', writes at the unit {writes}", bool(ok)


def case_dead_restore_write(rig, line):
    """Dies as section 2's write comes in: section 1 is confirmed, section 2 is not."""
    folder = ensure_backup(rig, line)
    seen, out = dies_during(rig, line, f"restore {folder}", "write 0x001100")
    said = [m for m in messages(out) if "1 of 3 sections written and committed" in m]
    claimed = [m for m in messages(out) if re.search(r"section [23]: .*(written|verified)", m)
               and not re.search(r"not committed|may have committed|may hold", m)]
    ok = seen and exit_code(out) == 1 and said and not claimed
    return f"rc={exit_code(out)}, '{(said or messages(out)[-1:] or [''])[0]}', claimed {claimed or 'nothing more'}", \
        bool(ok)


def claims_done(message, words):
    """A message that reports something done; "not committed" and "may have
    committed" (the state of an unfinished write) claim nothing."""
    message = message.replace("not committed", "").replace("may have committed", "")
    return any(w in message for w in words)


def case_dead_write(rig, line):
    """The unit dies as the write request comes in: whatever reached it, no
    commit is confirmed."""
    end = rig.unit(line, "--silent-from", "write")
    new = bytes([0]) + bytes(0x3C for _ in range(63))
    case_id = rig.start(f"cat > /tmp/s2.hex <<'EOF'\n{tables.hex_text(new)}EOF\n" +
                        eep_script(line, "write 2 /tmp/s2.hex --verify"))
    end.wait_log("<- write", 60)
    end.kill()
    rc, out = rig.guest.finish(case_id, 120)
    out = out or ""
    claimed = any(claims_done(m, ("committed", "verified")) for m in messages(out))
    ok = exit_code(out) == 1 and not claimed
    return f"rc={exit_code(out)}, '{first_message(out)}'", ok


def case_stall(rig, line):
    """The far end stops reading: the host pty, QEMU and the UART fill up,
    and the tool's request cannot leave."""
    end = rig.unit(line)
    end.pause()
    rc, fill = rig.sh(f"vm-line-probe fill /dev/{line}", 120)
    started = time.monotonic()
    rc, out = rig.sh(eep_script(line, "info 1"), 180)
    took = time.monotonic() - started
    end.kill()
    end.flush()
    rig.sh(f"sleep 1; stty -F /dev/{line} 9600")
    msg = first_message(out)
    ok = exit_code(out) == 1 and msg.startswith("section 1: Error") and took < 20
    return f"{fill.strip()}; rc={exit_code(out)}, '{msg}' after {took:.1f} s", ok


def case_repeats(rig, line):
    end = rig.unit(line, "--repeat-answer", "1")
    folder = f"/tmp/repeat-{line}"
    rc, out = rig.sh(f"rm -rf {folder}\n" + eep_script(line, f"backup {folder} --sections 1-4") + dump_backup(folder))
    table = tables.default()
    complete = '"complete": true' in out
    match = backup_files_match(out, table)
    echoed = bad_frames(end)  # bytes the guest's tty sent back: an echo of the repeats
    ok = exit_code(out) == 0 and complete and match and not echoed
    return (f"rc={exit_code(out)}, complete={complete}, files {'match' if match else 'DIFFER'}, "
            f"{len(echoed)} stray bytes runs at the unit"), ok


def case_killed_holder(rig, line):
    rig.unit(line)
    script = (f"rm -f /tmp/tat.out; orvel-eep --device /dev/{line} tat > /tmp/tat.out 2>&1 & pid=$!\n"
              "wait_text /tmp/tat.out 'Waiting for ignition'; kill -9 $pid; wait $pid 2>/dev/null\n"
              f"vm-line-probe excl /dev/{line}\n" + eep_script(line, "info 1"))
    rc, out = rig.sh(script)
    ok = exit_code(out) == 0
    return f"next open: rc={exit_code(out)}, '{first_message(out) or 'section 1 ...'}'", ok


def case_latency_timer(rig, line):
    rc, out = rig.sh(f"cat /sys/bus/usb-serial/devices/{line}/latency_timer")
    value = out.strip()
    return f"latency_timer {value} ms", value.isdigit()


def case_line_latency(rig, line):
    # What the tool counts on open when no table entry states it: a UART the
    # kernel knows by its port type delivers at once (0 ms); an FTDI adapter
    # tells its timer in sysfs. A line that tells neither would count 16 ms.
    rc, out = rig.sh(f"vm-line-probe latency /dev/{line}")
    got = " / ".join(out.split("\n")).strip(" /")
    if line == UART:
        known = re.search(r"port type (\d+)", out)
        return got, rc == 0 and known is not None and int(known.group(1)) != 0
    timer = re.search(r"latency_timer (\d+)", out)
    return got, rc == 0 and timer is not None


def case_exclusive_flag(rig, line):
    rc, out = rig.sh(f"vm-line-probe excl /dev/{line}")
    got = out.strip()
    return got, "exclusive after last close: clear" in got


def case_exclusive_flag_pty(_rig, _line):
    import fcntl
    import pty
    import termios
    master, slave = pty.openpty()
    name = os.ttyname(slave)
    fcntl.ioctl(slave, termios.TIOCEXCL)
    os.close(slave)
    try:
        again = os.open(name, os.O_RDWR | os.O_NOCTTY)
    except OSError as error:  # not root: the flag itself refuses the open
        os.close(master)
        return f"exclusive after last close: set (the open fails: {os.strerror(error.errno)})", True
    flag = bytearray(4)
    fcntl.ioctl(again, 0x80045440, flag)  # TIOCGEXCL
    os.close(again)
    os.close(master)
    state = "set" if int.from_bytes(flag, "little") else "clear"
    return f"exclusive after last close: {state}", state == "set"


# ---- The USB adapter pulled out ----

def unplug(rig):
    rig.guest.monitor.command("device_del", id="adapter")


def plug_back(rig):
    rig.guest.monitor.command("device_add", driver="usb-serial", chardev="usbline", id="adapter", bus="uhci.0")
    rc, out = rig.sh("wait_node /dev/ttyUSB0 present && echo back")
    return "back" in out


AFTER_PULL = (f"wait_node /dev/{USB} missing && echo 'node: missing' || echo 'node: still there'\n"
              + eep_script(USB, "info 1", "/tmp/next.out").replace("rc=", "next_rc="))


# Where a pull lands in the tool's exchange, and what it says then; each is
# sound: exit 1 and nothing claimed. The unit is silent from the request on,
# so the tool is waiting for an answer or for its next attempt, or still
# sending (the adapter's queue drains late).
PULL_OUTCOMES = {"Error reading from port": "during a wait", "Error writing to port": "during a send"}
# The single-shot write gives up 1.3 s after its request; a slow guest may
# see the pull only after that.
PULL_AFTER_WRITE = {"Error writing memory": "after the write's wait"}


def pulled(rig, script, trigger, section, outcomes=PULL_OUTCOMES):
    end = rig.ends[USB]
    case_id = rig.start(script + AFTER_PULL)
    seen = end.wait_log("<- " + trigger, 60)
    unplug(rig)
    rc, out = rig.guest.finish(case_id, 120)
    out = out or ""
    back = plug_back(rig)
    msg = first_message(out.split("node:")[0])
    next_rc = exit_code(out, "next_rc")
    next_out = out.split("next_rc=")[-1]
    next_msg = "Not present" if "Not present" in next_out else first_message(next_out)
    claimed = any(claims_done(m, ("committed", "verified", "answered")) for m in messages(out.split("node:")[0]))
    said = msg[len(f"section {section}: "):] if msg.startswith(f"section {section}: ") else msg
    landed = outcomes.get(said, "NOT a sound outcome")
    ok = (seen and exit_code(out) == 1 and said in outcomes and not claimed and "node: missing" in out
          and next_rc == 1 and next_msg == "Not present" and back)
    return (f"rc={exit_code(out)}, '{msg}' (pulled {landed}); "
            f"node {'gone' if 'node: missing' in out else 'STILL THERE'}; "
            f"next open rc={next_rc} '{next_msg}'"), ok


def case_pull_read(rig, line):
    rig.unit(line, "--silent-from", "read")
    return pulled(rig, eep_script(line, "read 3"), "read", 3)


def case_pull_write(rig, line):
    rig.unit(line, "--silent-from", "write")
    new = bytes([0]) + bytes(0x77 for _ in range(255))
    script = f"cat > /tmp/s3.hex <<'EOF'\n{tables.hex_text(new)}EOF\n" + eep_script(line, "write 3 /tmp/s3.hex --verify")
    got, ok = pulled(rig, script, "write", 3, {**PULL_OUTCOMES, **PULL_AFTER_WRITE})
    committed = "commit 3" in rig.ends[line].received()
    return got + ("; unit got a COMMIT" if committed else ""), ok and not committed


def case_pull_tat(rig, line):
    rig.unit(line)
    case_id = rig.start(TAT_SCRIPT.format(line=line, during="") + AFTER_PULL)
    waiting = rig.guest.wait_mark("waiting", 60)
    started = time.monotonic()
    unplug(rig)
    rc, out = rig.guest.finish(case_id, 120)
    took = time.monotonic() - started
    out = out or ""
    back = plug_back(rig)
    msg = messages(out.split("node:")[0])
    msg = msg[-1] if msg else ""
    missing = "Not present" in out.split("next_rc=")[-1]
    ok = (waiting and exit_code(out) == 1 and msg == "tat: Error reading from port" and "node: missing" in out
          and exit_code(out, "next_rc") == 1 and missing and back)
    return (f"rc={exit_code(out)}, '{msg}', ended {took:.1f} s after the pull; next open "
            f"rc={exit_code(out, 'next_rc')} {'Not present' if missing else 'NOT said missing'}"), ok


# ---- The table ----


# name, lines, expected, function, and None or the reason it fails until a fix lands
# elsewhere (then shown as XFAIL with that reason, never left out)
CASES = [
    ("info 1-4", [UART, USB], "rc 0, 4 sections, 4 info requests", case_info, None),
    ("read 4 (1 KiB, FIFO/latency bursts)", [UART, USB], "rc 0, bytes as the unit holds", case_read_burst, None),
    ("write 3 --verify", [UART, USB], "rc 0, commit seen, unit holds new bytes", case_write_verify, None),
    ("backup 1-4", [UART, USB], "rc 0, complete, files as the unit", case_backup, None),
    ("verify", [UART, USB], "rc 0 same; rc 3 and offset 5 changed", case_verify, None),
    ("restore --verify", [UART, USB], "rc 0, commits 1-3, unit restored", case_restore, None),
    ("tat (simulator's ignition)", [UART, USB], "rc 0, wake-up answered", case_tat, None),
    ("DTR/RTS and settings", [UART, USB], "DTR+RTS while open, down after, stty same", case_modem_and_settings, None),
    ("ports: lines under test", ["both"], "rc 0, ttyS1 and ttyUSB0 free, no byte sent", case_ports, None),
    ("ports: ttyS2, no UART behind it", ["ttyS2"], "not 'free' (an open fails)", case_ports_no_uart, None),
    ("ports: ttyS0, the kernel console", ["ttyS0"], "shown as the console", case_ports_console, None),
    ("repeated answers, backup 1-4", [UART, USB], "rc 0, complete, files as the unit, nothing echoed",
     case_repeats, None),
    ("dead far end: info 1", [UART, USB], "rc 1, 'Error reading section params'", case_dead_info, None),
    ("dead far end: write 2 --verify", [UART, USB], "rc 1, nothing claimed", case_dead_write, None),
    ("far end dies after section 1: backup", [UART, USB], "rc 1, 'stopped answering after section 1', incomplete",
     case_dead_backup, None),
    # The slow retry cases once each: the same code on the other line.
    ("far end dies after section 1: verify", [UART], "rc 1, 'stopped answering after section 1'",
     case_dead_verify, None),
    ("far end dies while restore checks section 2", [USB], "rc 1, 'stopped answering after section 1', no write",
     case_dead_restore_check, None),
    ("far end dies at section 2's write: restore", [UART, USB], "rc 1, '1 of 3 ... committed', section 2 not claimed",
     case_dead_restore_write, None),
    ("far end stalls, line full: info 1", [UART], "rc 1, an error, within 20 s", case_stall, None),
    ("holder killed -9, then info 1", [UART, USB], "rc 0: no stale exclusive flag", case_killed_holder, None),
    ("the adapter's latency timer", [USB], "a number of ms in sysfs", case_latency_timer, None),
    ("what the line tells of its latency", [UART, USB], "UART: a known port type (0 ms); USB: latency_timer",
     case_line_latency, None),
    ("TIOCEXCL after the last close", [UART, USB], "clear", case_exclusive_flag, None),
    ("TIOCEXCL after the last close", ["host pty"], "set (the tty lives on with its master)",
     case_exclusive_flag_pty, None),
    ("adapter pulled mid-read", [USB], "rc 1, an error of the port or the read, node gone, next open fails",
     case_pull_read, None),
    ("adapter pulled mid-write", [USB], "rc 1, an error of the port or the write, no commit, node gone",
     case_pull_write, None),
    ("adapter pulled during the TAT wait", [USB], "rc 1 'Error reading from port', node gone", case_pull_tat, None),
]


def print_table(results):
    head = ("case", "line", "expected", "got", "verdict")
    rows = [(r.name, r.line, r.expected, r.got, r.verdict) for r in results]
    widths = [min(60, max(len(str(row[i])) for row in rows + [head])) for i in range(4)]
    print()
    print(" | ".join(h.ljust(widths[i]) if i < 4 else h for i, h in enumerate(head)))
    print("-+-".join("-" * w for w in widths) + "-+--------")
    for row in rows:
        print(" | ".join(str(c).ljust(widths[i]) if i < 4 else c for i, c in enumerate(row)))
    for r in results:
        if r.verdict == "XFAIL":
            print(f"XFAIL {r.name} on {r.line}: {r.xfail}")
    counts = {v: sum(r.verdict == v for r in results) for v in ("PASS", "XFAIL", "FAIL")}
    print(f"\n{counts['PASS']} passed, {counts['XFAIL']} known failures (XFAIL), {counts['FAIL']} failed")


def run_all(guest, ends, work, only=None):
    rig = Rig(guest, ends, work)
    results = []
    for name, lines, expected, fn, xfail in CASES:
        if only and only not in name:
            continue
        for line in lines:
            started = time.monotonic()
            try:
                got, ok = fn(rig, line)
            except Exception as error:  # a case that breaks is a failure, not the end of the table
                got, ok = f"rig error: {error}", False
            r = Result(name, line, expected, got, bool(ok), xfail, time.monotonic() - started)
            print(f"{r.verdict:5} {name} [{line}] {r.seconds:.1f} s: {got}", flush=True)
            results.append(r)
    print_table(results)
    return results
