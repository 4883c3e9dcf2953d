"""pad_bridge on the emulated device: a pseudo-terminal as /dev/ttyS0 in the shared
"checks" boot (identity, capabilities, range, the events of the bursts of
guest/bursts.txt, its log) and a real UART in two boots of its own, fed by the controller
simulator at 9600-baud wire timing (uart_checks.py judges those); and its package
installed on a Debian root with systemd, fed by the simulator too (package_checks.py
judges that boot)."""
import os
import re

from devicecheck.judging import has_line, same_lines
from devicecheck.records import Boot, Check, Disk, Join, own_root_boot

from . import package_checks, uart_checks

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = "pad_bridge"
NEEDS = (PROGRAM,)


def burst_table(path=os.path.join(HERE, "guest", "bursts.txt")):
    """(bytes, [(axis, value)...]) per burst of the table the guest sends from."""
    table = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            burst, events = line.split("|")
            table.append((bytes.fromhex(burst),
                          [tuple(int(n) for n in e.split("=")) for e in events.split()]))
    return table


def expected_events(table):
    """The reader's event lines for the table: each value, then its report."""
    lines = []
    for _, events in table:
        for axis, value in events:
            lines += [f"event 3 {axis} {value}", "event 0 0 0"]
    return lines


PAD_EVENTS = expected_events(burst_table())


def judge_identity(seen):
    lines = seen.lines("evdev.log")
    ok = (has_line(lines, "name uinput-gikey") and
          has_line(lines, "id bus 6 vendor 0 product 0 version 1"))
    return ok, ";".join(lines[:3])


def judge_capabilities(seen):
    lines = seen.lines("evdev.log")
    # The kernel clears KEY_RESERVED (0) when the device registers, so readers see 1-255.
    want = ("ev bits 0x1b", "keys: count 255 first 1 last 255", "msc: count 1 first 0 last 0",
            "abs: count 2 first 0 last 1")
    got = [l for l in lines if re.match(r"(ev|keys|msc|abs:)", l)]
    return all(has_line(lines, w) for w in want), ";".join(got)


def judge_range(seen):
    lines = seen.lines("evdev.log")
    want = ("absinfo 0 min -255 max 255 fuzz 0 flat 0 value 0",
            "absinfo 1 min -255 max 255 fuzz 0 flat 0 value 0")
    return all(has_line(lines, w) for w in want), ";".join(l for l in lines if "absinfo" in l)


def judge_events(seen):
    got = [l for l in seen.lines("evdev.log") if l.startswith("event")]
    return same_lines(got, PAD_EVENTS, "events")


def judge_log(seen):
    # The first burst is dumped as hex; later ones at most once a second.
    first = " " + burst_table()[0][0].hex(" ").upper()
    lines = seen.lines("pad.log")
    ok = has_line(lines, first) and not any(l.startswith("pk_") for l in lines)
    return ok, "no hex dump of the first burst, or device failures"


# The far end of a real UART: qemu's socket, where the controller simulator sends its
# frames (the companion, with more of its options). Sockets go in the run's short private
# folder ({sockets}): a socket's path must be shorter than 108 bytes, wherever the tree is.
CONTROLLER_SOCKET = ("-chardev", "socket,id=ctl,path={sockets}/{boot}.sock,server=on,wait=off")


def controller(schedule=()):
    return ("/usr/bin/python3", "-m", "pad_bridge.tools.controller_sim",
            "--socket", "{sockets}/{boot}.sock", "--name", "{boot}") + schedule


def uart_boot(name, uart, line):
    """pad_bridge on a real UART fed by the controller simulator's device schedule, each
    phase ending once the device shows its last frame; the console on virtio-console."""
    return Boot(name, scenarios=("pad_bridge/uart",), console="hvc0",
                append=(f"gikey.uart={uart}",), qemu=CONTROLLER_SOCKET + line,
                companion=controller(("--ack",)))


# The controller on a real UART: the virt machine's PL011 (an interrupt for every byte,
# no receive time-out) and a PCI 16550A (a FIFO with a receive time-out). qemu traces
# when each byte became the guest's (uart_checks reads it: how long the line the bridge
# saw stalled): entering the PL011's receive FIFO, read from the 16550A's (QEMU 7.2 has
# no trace of its FIFO).
def traced(event):
    return ("-trace", event, "-D", "{qemu_log}", "-msg", "timestamp=on")


PCI_16550A = ("-device", "pci-serial,chardev=ctl")
PL011 = ("pl011", ("-serial", "chardev:ctl") + traced("pl011_put_fifo"))
UART_16550A = ("16550a", PCI_16550A + traced("serial_read"))
# pad_bridge as its package installs it on Debian 11 (systemd 247) and on Debian 12
# (systemd 252), the roots with systemd that scripts/debian-root.sh RELEASE --screens
# builds once (the update screen's boots use them too), the controller on a PCI 16550A as
# /dev/ttyS0. Only a tree whose packages are for that release can run it (the
# armhf-glibc2.31 tree Debian 11's, the armhf tree Debian 12's); the packages come from
# the tree's package tests (fixture gikey_debs). The simulator waits out the boot and the
# install, then sends a short schedule: this boot proves the integration, the UART boots
# timing. Later it plays the technician for autopkgtest's stick tests, from the device's
# start line to its stop line.
PACKAGE_SCHEDULE = {"counts": (100, 50, 50), "after": 20, "silence_s": 1}
# The boot's watchdog, and the simulator's waits for the device's lines: each ends when the
# device speaks, so they only catch a hang. Two test commands at once on two cores took the
# Debian 12 boot more than 380 s to its start line.
PACKAGE_WATCHDOG_S = 1800


def package_boot(release):
    return own_root_boot(
        package_checks.boot_name(release), "{work}/{boot}-root", ("pad_bridge/debian-package",),
        memory_mib=1024, watchdog_s=PACKAGE_WATCHDOG_S, fixtures=("gikey_debs",),
        prepare=("bash", "{top}/device/own-root-prepare.sh", "{build}", "{work}/{boot}-debs",
                 "{work}/{boot}-root", release, "gikey-core", "--repository", "--screens"),
        disks=(Disk("debs", 32, "ext4", "{work}/{boot}-debs"),),
        append=(f"gikey.release={release}",),
        qemu=CONTROLLER_SOCKET + PCI_16550A,
        companion=controller(("--counts", ",".join(map(str, PACKAGE_SCHEDULE["counts"])),
                              "--after", str(PACKAGE_SCHEDULE["after"]),
                              "--silence", str(PACKAGE_SCHEDULE["silence_s"]),
                              "--wait", str(PACKAGE_WATCHDOG_S),
                              "--technician", str(PACKAGE_WATCHDOG_S))))


PACKAGE_BOOTS = {r: package_boot(r) for r in package_checks.RELEASES}
BOOTS = (
    uart_boot("uart-pl011", *PL011),
    uart_boot("uart-16550a", *UART_16550A),
    *PACKAGE_BOOTS.values(),
)
UART = ("uart-pl011", "uart-16550a")
PACKAGE = tuple(b.name for b in PACKAGE_BOOTS.values())
PTY = ("checks", "demo")

# First in the shared boots: the demo shows the controller before the update.
JOINS = (Join("checks", ("pad_bridge/pad",), order=10),
         Join("demo", ("pad_bridge/pad",), order=10))

CHECKS = (
    Check("pad_bridge.identity", PTY, NEEDS, judge_identity),
    Check("pad_bridge.capabilities", ("checks",), NEEDS, judge_capabilities),
    Check("pad_bridge.range", ("checks",), NEEDS, judge_range),
    Check("pad_bridge.events", PTY, NEEDS, judge_events),
    Check("pad_bridge.log", ("checks",), NEEDS, judge_log),
    Check("pad_bridge.uart-line-settings", UART, NEEDS, uart_checks.judge_line),
    Check("pad_bridge.uart-bytes-read", UART, NEEDS, uart_checks.judge_bytes),
    # Each phase ends in silence: its last frame must be reported with its values.
    Check("pad_bridge.uart-frames-20ms", UART, NEEDS, uart_checks.judge_every_20ms),
    Check("pad_bridge.uart-frames-10ms", UART, NEEDS, uart_checks.judge_every_10ms),
    Check("pad_bridge.uart-frames-back-to-back", UART, NEEDS, uart_checks.judge_back_to_back),
    Check("pad_bridge.uart-xon-xoff-bytes", UART, NEEDS, uart_checks.judge_flow_control_bytes),
    Check("pad_bridge.uart-full-deflections", UART, NEEDS, uart_checks.judge_full_deflections),
    Check("pad_bridge.uart-cut-frames", UART, NEEDS, uart_checks.judge_cut_frames),
    Check("pad_bridge.uart-lost-bytes", UART, NEEDS, uart_checks.judge_lost_bytes),
    Check("pad_bridge.uart-after-silence", UART, NEEDS, uart_checks.judge_after_silence),
    *(Check(f"pad_bridge.debian{r}-{suffix}", (package_checks.boot_name(r),), NEEDS, judge)
      for r in package_checks.RELEASES for suffix, judge in package_checks.JUDGES),
)
