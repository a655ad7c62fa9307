#!/usr/bin/env python3
"""The QEMU rig: Debian's kernel in a TCG guest with two real serial drivers
under test, QEMU's 16550 (/dev/ttyS1) and its FTDI USB adapter
(/dev/ttyUSB0, ftdi_sio), each with orvel-unit-sim on the host at the far
end. One boot runs the whole case table (cases.py) and prints it.

Exit status: 0 when every case passes (or is a known, named XFAIL),
1 when one fails, 77 when qemu, a kernel image or busybox is missing."""

import argparse
import atexit
import base64
import glob
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.dont_write_bytecode = True  # the case modules are imported from the source tree
SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def say(text):
    print(text, flush=True)


# ---- What the rig needs on the host ----

def find_kernel():
    """The newest /boot/vmlinuz-* whose modules are installed, and its version."""
    for image in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        version = image[len("/boot/vmlinuz-"):]
        if os.path.isfile(f"/lib/modules/{version}/modules.dep"):
            return image, version
    return None, None


def readable_kernel(image, work):
    """The image itself, or (Debian installs it for root only) a copy that
    sudo without a password could make; None when neither is possible."""
    if os.access(image, os.R_OK):
        return image
    copy = os.path.join(work, "vmlinuz")
    with open(copy, "wb") as out:
        done = subprocess.run(["sudo", "-n", "cat", image], stdout=out, stderr=subprocess.DEVNULL).returncode == 0
    return copy if done else None


def missing_tools():
    missing = [t for t in ("qemu-system-x86_64", "busybox", "cpio", "gzip") if not shutil.which(t)]
    if not find_kernel()[0]:
        missing.append("a kernel image /boot/vmlinuz-* with its /lib/modules (linux-image-amd64)")
    return missing


# ---- QEMU and its monitor ----

class Monitor:
    """QMP on a unix socket: one command at a time, events skipped."""

    def __init__(self, path, deadline):
        self.sock = connect_unix(path, deadline)
        self.file = self.sock.makefile("rwb", buffering=0)
        self._read_reply()  # the greeting
        self.command("qmp_capabilities")

    def _read_reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("QEMU's monitor closed")
            message = json.loads(line)
            if "event" not in message:
                return message

    def command(self, name, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        self.file.write(json.dumps(request).encode() + b"\n")
        reply = self._read_reply()
        if "error" in reply:
            raise RuntimeError(f"{name}: {reply['error'].get('desc')}")
        return reply.get("return")


def connect_unix(path, deadline):
    while True:
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Guest:
    """The booted guest: runs shell scripts sent over a virtio-serial port.
    A script may send "MARK text" lines while it runs (see mark in the PRELUDE of cases.py)."""

    def __init__(self, qemu, monitor, channel):
        self.qemu, self.monitor, self.channel = qemu, monitor, channel
        self.pending = b""
        self.next_id = 1
        self.marks = []

    def _lines(self, timeout):
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                yield line.decode(errors="replace")
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.channel], [], [], left)
            if ready:
                chunk = self.channel.recv(65536)
                if not chunk:
                    raise RuntimeError("the guest's command channel closed")
                self.pending += chunk

    def wait_ready(self, timeout):
        for line in self._lines(timeout):
            if line == "READY":
                return True
        return False

    def start(self, script):
        """Sends the script; its end is collected by finish()."""
        case_id = self.next_id
        self.next_id += 1
        self.marks = []
        self.channel.sendall(f"{case_id} ".encode() + base64.b64encode(script.encode()) + b"\n")
        return case_id

    def wait_mark(self, text, timeout):
        if text in self.marks:
            return True
        for line in self._lines(timeout):
            if line.startswith("MARK "):
                self.marks.append(line[5:])
                if line[5:] == text:
                    return True
            elif line.startswith("END "):
                self.pending = (line + "\n").encode() + self.pending
                return False
        return False

    def finish(self, case_id, timeout):
        """(exit code, output) of the script, or (None, why) on a time-out."""
        for line in self._lines(timeout):
            if line.startswith("MARK "):
                self.marks.append(line[5:])
                continue
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[0] == "END" and parts[1] == str(case_id):
                out = base64.b64decode(parts[3]).decode(errors="replace") if len(parts) > 3 else ""
                return int(parts[2]), out
        return None, f"no end from the guest within {timeout:.0f} s"

    def run(self, script, timeout=120):
        return self.finish(self.start(script), timeout)


def boot(work, kernel, initrd, timeout, on_ptys):
    """Starts QEMU; on_ptys(ptys) opens the far ends before the guest is up,
    since QEMU attaches its USB serial adapter only once the host side of
    the adapter's pty is open."""
    # A socket's path must be short (108 bytes), whatever the build folder's.
    sockets = tempfile.mkdtemp(prefix="orvel-vm-")
    atexit.register(shutil.rmtree, sockets, True)
    ctl, qmp = os.path.join(sockets, "ctl"), os.path.join(sockets, "qmp")
    args = [
        "qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "256", "-smp", "1",
        "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyS0 loglevel=4 panic=-1",
        # ttyS0: the kernel console, to a file; ttyS1: the 16550 under test.
        "-serial", "file:" + os.path.join(work, "console.log"),
        "-chardev", "pty,id=uart", "-serial", "chardev:uart",
        # ttyUSB0: QEMU's FTDI adapter on the PIIX3's UHCI controller.
        "-device", "piix3-usb-uhci,id=uhci",
        "-chardev", "pty,id=usbline",
        "-device", "usb-serial,chardev=usbline,id=adapter,bus=uhci.0",
        # The command channel.
        "-device", "virtio-serial-pci",
        "-chardev", f"socket,id=ctl,path={ctl},server=on,wait=off",
        "-device", "virtserialport,chardev=ctl,name=ctl",
        "-qmp", f"unix:{qmp},server=on,wait=off",
    ]
    log = open(os.path.join(work, "qemu.log"), "wb")
    qemu = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 30
    monitor = Monitor(qmp, deadline)
    channel = connect_unix(ctl, deadline)
    guest = Guest(qemu, monitor, channel)
    ptys = {c["label"]: c["filename"][len("pty:"):] for c in monitor.command("query-chardev")
            if c["filename"].startswith("pty:")}
    on_ptys(ptys)
    if not guest.wait_ready(timeout):
        raise RuntimeError(f"the guest did not come up within {timeout} s (see {work}/console.log)")
    return guest, ptys


def power_off(guest):
    try:
        guest.channel.sendall(b"0 " + base64.b64encode(b"poweroff -f") + b"\n")
        guest.qemu.wait(timeout=20)
    except Exception:
        pass
    if guest.qemu.poll() is None:
        os.killpg(guest.qemu.pid, signal.SIGKILL)
        guest.qemu.wait()


# ---- The far end: the simulator on the host side of QEMU's pty ----

class FarEnd:
    """orvel-unit-sim serving on the host pty behind one guest line.
    The rig holds the pty open itself, so that QEMU keeps the line up while
    no simulator runs: a unit that died is silence, as on a real line."""

    def __init__(self, name, path, sim, work):
        self.name, self.path, self.sim, self.work = name, path, sim, work
        self.keeper = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.keeper)  # no echo back to the guest while no simulator runs
        self.proc = None
        self.log_path = None
        self.runs = 0

    def start(self, *options, sections=None):
        self.stop()
        termios.tcflush(self.keeper, termios.TCIOFLUSH)
        self.runs += 1
        self.log_path = os.path.join(self.work, f"sim-{self.name}-{self.runs}.log")
        args = [self.sim, "--device", self.path, *options]
        if sections:
            args += ["--sections", sections, "--save"]
        self.sections = sections
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log)
        if not self.wait_log("section 1 at", 10):
            raise RuntimeError(f"the simulator on {self.path} did not start: {self.log()}")

    def stop(self):
        """Ends the simulator; its table is saved (--save) on the way out."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def kill(self):
        """The unit dies: no goodbye, no hang-up the guest could see."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def log(self):
        if not self.log_path:
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def received(self):
        """What the simulator says it received: the texts after '<- '."""
        out = []
        for line in self.log().splitlines():
            at = line.find("] <- ")
            if at >= 0:
                out.append(line[at + 5:].split(":")[0])
        return out

    def wait_log(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def wait_line_up(self, guest, device, timeout=60):
        """QEMU notices the host side of its pty only on a timer, and drops
        what the guest sends until then: a byte must come through first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            guest.run(f"printf U > {device}", 30)
            ready, _, _ = select.select([self.keeper], [], [], 1.0)
            if ready:
                time.sleep(0.2)
                self.flush()
                return True
        return False

    def flush(self):
        termios.tcflush(self.keeper, termios.TCIOFLUSH)


# ---- Main ----

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--eep", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--only", help="run only the cases whose name contains this")
    parser.add_argument("--boot-timeout", type=float, default=180)
    opts = parser.parse_args()

    missing = missing_tools()
    if missing:
        say("SKIPPED: the VM rig needs " + ", ".join(missing) + " (scripts/install-deps.sh installs them)")
        return SKIP
    image, version = find_kernel()
    os.makedirs(opts.work, exist_ok=True)
    kernel = readable_kernel(image, opts.work) if shutil.which("sudo") or os.access(image, os.R_OK) else None
    if not kernel:
        say(f"SKIPPED: the VM rig cannot read {image} (root's only; sudo -n chmod a+r {image}, "
            "or run as root)")
        return SKIP
    initrd = os.path.join(opts.work, "initramfs.gz")
    subprocess.run([os.path.join(HERE, "make-initramfs.sh"), version, opts.eep, opts.probe, initrd],
                   check=True)
    say(f"booting {kernel} under TCG ...")
    started = time.monotonic()
    ends = {}

    def open_far_ends(ptys):
        ends["ttyS1"] = FarEnd("uart", ptys["uart"], opts.sim, opts.work)
        ends["ttyUSB0"] = FarEnd("usb", ptys["usbline"], opts.sim, opts.work)

    guest, ptys = boot(opts.work, kernel, initrd, opts.boot_timeout, open_far_ends)
    say(f"guest up in {time.monotonic() - started:.1f} s; 16550 far end {ptys['uart']}, "
        f"USB adapter far end {ptys['usbline']}")
    sys.path.insert(0, HERE)
    import cases
    try:
        for device, end in ends.items():
            if not end.wait_line_up(guest, "/dev/" + device):
                raise RuntimeError(f"nothing the guest sends on /dev/{device} reaches {end.path}")
        results = cases.run_all(guest, ends, opts.work, opts.only)
    finally:
        for end in ends.values():
            end.stop()
        power_off(guest)
    say(f"rig done in {time.monotonic() - started:.1f} s")
    return 0 if all(r.verdict in ("PASS", "XFAIL") for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
