#!/usr/bin/python3
"""The emulated device's boots and checks, in one table, and their judge.

The guest only drives scenarios and exports what it observed (logs, exit statuses, panel
dumps) into a raw dump disk, announcing each file with an "EXPORT block name size [k=v]"
console line. This program declares the boots the harness starts and judges the exported
observations against the checks.

    checks.py boots --mode test|demo --work DIR --top DIR
        writes one folder per boot under DIR/boots (what the harness needs to start it)
        and prints the boot names
    checks.py judge --mode test|demo --work DIR --screens DIR
        prints "1..N", then one line per check: PASS, FAIL with a reason, or MISSING when
        a program the check needs is not in the image; writes the screens as landscape
        PNGs; exit status 0 only when every check passed

A new boot is one Boot row in BOOTS; a new check is one Check row in checks_for(), its
judging function taking the boot's Observed record; a new guest scenario is a script
guest/scenarios/NAME.sh (and optionally NAME.poweroff.sh, run when the device powers off).
"""
import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Callable

import fault_checks
import uart_checks
from devicecheck import host_time

# --- Boots ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Disk:
    """An extra virtio disk: NAME.img in the run folder, found by the guest through its
    serial number NAME (/sys/block/vd*/serial). fs "ext4" makes a file system on it."""
    name: str
    mib: int
    fs: str = "raw"


@dataclass(frozen=True)
class Boot:
    """One boot of the image. Text fields may use {work} (the run folder), {top} (the
    source tree) and {boot} (this boot's name)."""
    name: str
    scenarios: tuple  # guest/scenarios/NAME.sh, run in this order
    mode: str = "test"  # the harness mode that starts it
    smp: int = 1
    memory_mib: int = 512
    console: str = "ttyAMA0"  # or "hvc0": the console on virtio-console
    qemu: tuple = ()  # extra qemu arguments
    append: tuple = ()  # extra kernel command line words
    disks: tuple = ()  # Disk records
    companion: tuple = ()  # host command started beside qemu; its log is collected
    modules: tuple = ()  # extra kernel modules (with their dependencies) to load
    watchdog_s: int = 0  # 0: GIKEY_DEVICE_WATCHDOG or 180
    # False: of the base modules only virtio_blk (the disks): no framebuffer, no input
    # devices. A boot of several cores then runs at full speed from its start; once the
    # input and display drivers are loaded it runs several times slower for half a minute.
    base_modules: bool = True


def uart_boot(name, uart, line):
    """pad_bridge on a real UART whose far end is qemu's socket, where the controller
    simulator sends its frames; the console on virtio-console."""
    socket = "socket,id=ctl,path={work}/{boot}.sock,server=on,wait=off"
    return Boot(name, scenarios=("uart",), console="hvc0", append=(f"gikey.uart={uart}",),
                qemu=("-chardev", socket) + line,
                companion=("/usr/bin/python3", "{top}/pad_bridge/tools/controller_sim.py",
                           "--socket", "{work}/{boot}.sock", "--name", "{boot}"))


# Once an SDL program has quit, this emulated framebuffer no longer pans to its second
# page, so each SDL program gets a boot of its own.
BOOTS = (
    Boot("checks", scenarios=("pad", "keyshm", "rotate")),
    Boot("update", scenarios=("update",)),
    # The key store under fire on four cores; the update across a power cut, its payload
    # on an ext4 disk that is read back here.
    Boot("keystress", scenarios=("keystress",), smp=4, base_modules=False, watchdog_s=300),
    Boot("powercut", scenarios=("powercut",), disks=(Disk("update", 64, "ext4"),),
         modules=("ext4",)),
    # The controller on a real UART: the virt machine's PL011 (an interrupt for every
    # byte, no receive time-out) and a PCI 16550A (a FIFO with a receive time-out).
    uart_boot("uart-pl011", "pl011", ("-serial", "chardev:ctl")),
    uart_boot("uart-16550a", "16550a", ("-device", "pci-serial,chardev=ctl")),
    Boot("demo", scenarios=("pad", "update"), mode="demo"),
)

# Loaded in every boot, in this order.
BASE_MODULES = ("evdev", "uinput", "virtio_blk", "drm_kms_helper drm_fbdev_overalloc=200",
                "virtio-gpu")


def boots_for(mode):
    only = os.environ.get("GIKEY_DEVICE_BOOTS", "").split()
    return [boot for boot in BOOTS if boot.mode == mode and (not only or boot.name in only)]


def expand(text, work, top, boot):
    return text.replace("{work}", work).replace("{top}", top).replace("{boot}", boot)


def write_boots(mode, work, top):
    """One folder per boot under work/boots: one file per field, lists one item a line."""
    base = os.path.join(work, "boots")
    os.makedirs(base, exist_ok=True)
    modules = list(BASE_MODULES)
    for boot in boots_for(mode):
        folder = os.path.join(base, boot.name)
        os.makedirs(folder, exist_ok=True)

        def put(name, lines, folder=folder, boot=boot):
            with open(os.path.join(folder, name), "w") as f:
                for line in lines:
                    f.write(expand(str(line), work, top, boot.name) + "\n")

        put("scenarios", [",".join(boot.scenarios)])
        put("smp", [boot.smp])
        put("memory", [boot.memory_mib])
        put("console", [boot.console])
        put("qemu", boot.qemu)
        put("append", [" ".join(boot.append)])
        put("disks", [f"{d.name} {d.mib} {d.fs}" for d in boot.disks])
        put("companion", boot.companion)
        put("watchdog", [boot.watchdog_s or int(os.environ.get("GIKEY_DEVICE_WATCHDOG", "180"))])
        put("modules", (list(BASE_MODULES) if boot.base_modules else ["virtio_blk"]) +
            list(boot.modules))
        modules += [m for m in boot.modules if m not in modules]
        print(boot.name)
    with open(os.path.join(base, "modules"), "w") as f:
        f.write("".join(m + "\n" for m in modules))


# --- Observations -----------------------------------------------------------------------

BLOCK = 64 * 1024  # export offsets on the dump disk are in these units


class Absent(Exception):
    """An observation a check needs was not exported."""


@dataclass
class Observed:
    """What one boot left behind."""
    boot: str
    console: str = ""
    exports: dict = field(default_factory=dict)  # name -> (bytes, info dict)
    companion_log: str = ""
    reached_end: bool = False
    watchdog_fired: bool = False
    seconds: int = 0
    disks: dict = field(default_factory=dict)  # extra disk name -> image path
    host: host_time.HostTime = field(default_factory=host_time.HostTime)  # host time given

    def data(self, name):
        if name not in self.exports:
            raise Absent(f"no {name} from the {self.boot} boot")
        return self.exports[name][0]

    def text(self, name):
        return self.data(name).decode("utf-8", "replace")

    def lines(self, name):
        return self.text(name).splitlines()

    def info(self, name):
        self.data(name)
        return self.exports[name][1]


def parse_exports(console):
    """The "EXPORT block name size [k=v ...]" lines of a console log."""
    found = []
    for line in console.splitlines():
        fields = line.split()
        if len(fields) < 4 or fields[0] != "EXPORT":
            continue
        try:
            block, size = int(fields[1]), int(fields[3])
        except ValueError:
            continue
        info = dict(f.split("=", 1) for f in fields[4:] if "=" in f)
        found.append((block, fields[2], size, info))
    return found


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().replace("\r", "")
    except OSError:
        return ""


def observe(work, boot):
    """Reads a boot's console log, its exports from the dump disk and its companion log."""
    seen = Observed(boot=boot.name)
    seen.console = read_text(os.path.join(work, f"console-{boot.name}.txt"))
    seen.reached_end = "DEVICE-END" in seen.console.splitlines()
    seen.companion_log = read_text(os.path.join(work, f"companion-{boot.name}.log"))
    seen.host = host_time.load(os.path.join(work, f"host-{boot.name}.json"))
    status = read_text(os.path.join(work, f"status-{boot.name}")).split()
    seen.watchdog_fired = bool(status) and status[0] in ("124", "137")
    seen.seconds = int(status[1]) if len(status) > 1 and status[1].isdigit() else 0
    for disk in boot.disks:
        seen.disks[disk.name] = os.path.join(work, f"{boot.name}-{disk.name}.img")
    try:
        with open(os.path.join(work, f"{boot.name}-dump.img"), "rb") as dump:
            for block, name, size, info in parse_exports(seen.console):
                dump.seek(block * BLOCK)
                seen.exports[name] = (dump.read(size), info)
    except OSError:
        pass
    return seen


# --- Judging helpers ----------------------------------------------------------------------


def has_line(lines, line):
    return line in lines


def same_lines(got, want, what):
    if got == want:
        return True, ""
    for index, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return False, f"{what} differ at line {index + 1}: got {g!r}, expected {w!r}"
    return False, f"{what} differ: {len(got)} lines, expected {len(want)}"


# --- Device -------------------------------------------------------------------------------


def judge_boot(seen):
    devices = seen.lines("devices")
    lost = [d for d in ("fb0", "uinput", "dump-disk") if d not in devices]
    return not lost, f"missing: {' '.join(lost)}"


def judge_framebuffer(seen):
    lines = seen.lines("fb-info")
    want = "fb 480x640 virtual 480x1280 bpp 32 yoffset 0 line 1920 memory 2457600"
    return has_line(lines, want), "; ".join(lines)[:200]


def judge_end(seen):
    if seen.watchdog_fired:
        return False, f"the watchdog stopped the boot after {seen.seconds} s"
    return seen.reached_end, "no end marker: the device did not reach its power-off"


# --- pad_bridge ---------------------------------------------------------------------------

# The events a reader of uinput-gikey gets from the bursts in guest/scenarios/pad.sh: each
# value with its own report, axis 0 before axis 1, clamped, dead band, last frame wins.
PAD_EVENTS = """event 3 0 255
event 0 0 0
event 3 0 -255
event 0 0 0
event 3 1 -255
event 0 0 0
event 3 0 -10
event 0 0 0
event 3 1 -10
event 0 0 0
event 3 0 0
event 0 0 0
event 3 1 0
event 0 0 0
event 3 0 11
event 0 0 0
event 3 0 0
event 0 0 0
event 3 1 255
event 0 0 0""".splitlines()


def judge_pad_identity(seen):
    lines = seen.lines("evdev.log")
    ok = (has_line(lines, "name uinput-gikey") and
          has_line(lines, "id bus 6 vendor 0 product 0 version 1"))
    return ok, ";".join(lines[:3])


def judge_pad_capabilities(seen):
    lines = seen.lines("evdev.log")
    # The kernel clears KEY_RESERVED (0) when the device registers, so readers see 1-255.
    want = ("ev bits 0x1b", "keys: count 255 first 1 last 255", "msc: count 1 first 0 last 0",
            "abs: count 2 first 0 last 1")
    got = [l for l in lines if re.match(r"(ev|keys|msc|abs:)", l)]
    return all(has_line(lines, w) for w in want), ";".join(got)


def judge_pad_range(seen):
    lines = seen.lines("evdev.log")
    want = ("absinfo 0 min -255 max 255 fuzz 0 flat 0 value 0",
            "absinfo 1 min -255 max 255 fuzz 0 flat 0 value 0")
    return all(has_line(lines, w) for w in want), ";".join(l for l in lines if "absinfo" in l)


def judge_pad_events(seen):
    got = [l for l in seen.lines("evdev.log") if l.startswith("event")]
    return same_lines(got, PAD_EVENTS, "events")


def judge_pad_log(seen):
    # The first burst is dumped as hex; later ones at most once a second.
    lines = seen.lines("pad.log")
    ok = has_line(lines, " 00 01 02 03 04 05") and not any(l.startswith("pk_") for l in lines)
    return ok, "no hex dump of the first burst, or device failures"


# --- keyshm -------------------------------------------------------------------------------


def judge_keyshm_layout(seen):
    want = ["size 84 mode 666"]
    for offset in range(24, 84, 4):
        want.append(f"word {offset} " + {24: "11", 68: "-5"}.get(offset, "0"))
    ok, detail = same_lines(seen.lines("shm.txt"), want, "segment lines")
    if not ok:
        return ok, detail
    ok = (has_line(seen.lines("k-set0.log"), "key 0 value 0 => 11") and
          has_line(seen.lines("k-set11.log"), "key 11 value 0 => -5"))
    return ok, "tool lines differ"


def judge_keyshm_owner_death(seen):
    dead, again = seen.lines("k-dead.log"), seen.lines("k-again.log")
    ok = (has_line(dead, "[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD") and
          has_line(dead, "[GetKeyShm]: pthread_mutex_consistent() returned 0") and
          has_line(dead, "key 0 value 11") and
          not any("EOWNERDEAD" in l for l in again) and has_line(again, "key 0 value 11"))
    return ok, "recovery lines missing or repeated"


def judge_keyshm_tests(seen):
    lines = seen.lines("keyshm-tests.log")
    status = seen.text("keyshm-tests.status").strip()
    skipped = sum(1 for l in lines if l.startswith("[  SKIPPED ]"))
    return status == "0" and skipped == 0, f"status {status}, {skipped} skipped"


# --- lcd_rotate_test ------------------------------------------------------------------------

ROTATE_LINES = """x=0,y=0  sx=639,sy=0
x=479,y=0  sx=639,sy=479
x=0,y=639  sx=0,sy=0
x=479,y=639  sx=0,sy=479
================= lcd_fb_init ===============
fb width:480 height:640 bpp:32
s_vinfo.yoffset:0
307199, src 306560, value ff0000
sdl_flip 0,0 20x480""".splitlines()

PANEL_W, PANEL_H = 480, 640
LINE = PANEL_W * 4
PAGE = LINE * PANEL_H


def judge_rotate_lines(seen):
    return same_lines(seen.lines("rotate.log")[:9], ROTATE_LINES, "start-up lines")


def judge_rotate_cycle(seen):
    # Taken after the first key release: one new cycle with both lines and both BMPs.
    lines = seen.lines("rotate-cycle-2.log")
    sizes = seen.text("rotate-cycle-2.bmps").split()
    ok = (lines.count("sdl_flip 0,0 20x480") == 2 and
          lines.count("307199, src 306560, value ff0000") == 2 and
          len(sizes) == 2 and all(s.isdigit() and int(s) > 0 for s in sizes))
    return ok, "a key release did not start one new cycle"


def judge_rotate_escape(seen):
    # Pressing Escape does nothing; its release ends the program with status 0.
    after_press = seen.lines("rotate-escape-press.log")
    alive = seen.text("rotate-escape-alive").strip()
    status = seen.text("rotate.status").strip()
    final = seen.lines("rotate.log")
    flips = sum(1 for l in final if l.startswith("sdl_flip"))
    pressed_ok = alive == "1" and sum(1 for l in after_press if l.startswith("sdl_flip")) == 2
    return pressed_ok and status == "0" and flips == 2, f"press ended it or release gave status {status}"


def masked(page):
    """The page with the unused fourth byte of every pixel cleared."""
    data = bytearray(page)
    data[3::4] = bytes(len(data) // 4)
    return bytes(data)


def rotated_pattern():
    """The panel as lcd_rotate_test shows it: black, red rows 620 to 639."""
    red = bytes((0, 0, 255, 0)) * PANEL_W
    return bytes(LINE * 620) + red * 20


def shown_page(memory, yoffset):
    return memory[yoffset * LINE:yoffset * LINE + PAGE]


def judge_rotate_panel(cycle):
    def judge(seen):
        name = f"rotate-{cycle}"
        memory = seen.data(name)
        yoffset = int(seen.info(name).get("yoffset", 0))
        ok = masked(shown_page(memory, yoffset)) == rotated_pattern()
        detail = (f"displayed page at y offset {yoffset} "
                  f"{'shows' if ok else 'does not show'} the rotated pattern")
        if cycle == 1:
            hidden_at = PAGE if yoffset == 0 else 0
            cleared = masked(memory[hidden_at:hidden_at + PAGE]) == bytes(PAGE)
            detail += f"; other page {'cleared' if cleared else 'not cleared'}"
            ok = ok and cleared
        return ok, detail
    return judge


def judge_bmp(name, size, red_test):
    def judge(seen):
        import io
        from PIL import Image
        picture = Image.open(io.BytesIO(seen.data(name))).convert("RGB")
        w, h = size
        expected = b"".join((b"\xff\x00\x00" if red_test(x, y) else b"\x00\x00\x00")
                            for y in range(h) for x in range(w))
        ok = picture.size == size and picture.tobytes() == expected
        return ok, f"{picture.size[0]}x{picture.size[1]}, pattern {'as expected' if ok else 'differs'}"
    return judge


# --- fwupdate_screen ------------------------------------------------------------------------

BAR_COLUMNS = range(346, 378)
BAR_ROWS = range(200, 440)


def rgb(page, c, r):
    """Red, green, blue of panel column c, row r of a 32-bit XRGB page."""
    at = r * LINE + c * 4
    return page[at + 2], page[at + 1], page[at]


def is_bar(px):
    r, g, b = px
    return r > 80 and r > g + 30 and r > b + 30


def is_field(px):
    return all(abs(v - w) < 25 for v, w in zip(px, (28, 33, 39)))


def expected_fill(step):
    value = 0 if step == "start" else max(0, min(100, int(step)))
    return max(1, value * 240 // 100)


def judge_fw_lines(seen):
    # The three picture lines in load order, then "done".
    head = [re.sub(r"^0x[0-9a-f]*:", "0x:", l) for l in seen.lines("fwupdate.log")[:4]]
    return same_lines(head, ["0x:640x480@3chn", "0x:640x480@3chn", "0x:240x32@3chn", "done"],
                      "picture lines or done")


def judge_fw_poweroff(seen):
    fallback = seen.text("fw-fallback").strip()
    return fallback == "0", "the device did not power off by itself"


def judge_fw_bar(step):
    def judge(seen):
        """Rows 440 - fill to 439 of the bar frame show the bar, the rows above the field."""
        page = seen.data(f"fw-{step}")
        if len(page) < PAGE:
            return False, f"panel dump of {len(page)} bytes"
        fill = expected_fill(step)

        def row_share(r, test):
            return sum(test(rgb(page, c, r)) for c in BAR_COLUMNS) / len(BAR_COLUMNS)

        bad_bar = [r for r in range(440 - fill, 440) if row_share(r, is_bar) < 0.9]
        bad_field = [r for r in range(200, 440 - fill) if row_share(r, is_field) < 0.9]
        seen_rows = 0
        while seen_rows < 240 and row_share(439 - seen_rows, is_bar) >= 0.9:
            seen_rows += 1
        outside = [r for r in BAR_ROWS
                   if is_bar(rgb(page, 345, r)) or is_bar(rgb(page, 378, r))]
        ok = not bad_bar and not bad_field and not outside
        return ok, (f"bar rows seen {seen_rows}, expected {fill}; "
                    f"bar outside the frame in {len(outside)} rows")
    return judge


def judge_fw_done(seen):
    """The completion picture: the gold circle, no bar, no title text."""
    page = seen.data("fw-done")
    if len(page) < PAGE:
        return False, f"panel dump of {len(page)} bytes"

    def share(xs, ys, test):
        points = [(x, y) for x in xs for y in ys]
        return sum(test(rgb(page, y, 639 - x)) for x, y in points) / len(points)

    gold = share(range(301, 341), range(304, 344),
                 lambda p: p[0] > 170 and p[1] > 130 and p[2] < 150 and p[0] > p[2] + 60)
    bar = share(range(200, 440), range(346, 378), is_bar)
    white = share(range(151, 300), range(300, 340), lambda p: min(p) > 200)
    ok = gold > 0.4 and bar < 0.02 and white < 0.005
    return ok, f"gold circle {gold:.2f}, bar {bar:.2f}, white title {white:.3f}"


# --- The table ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Check:
    name: str
    boots: tuple  # it passes only when it passes in every one of these boots
    needs: tuple  # programs that must be in the image, else MISSING
    judge: Callable  # Observed -> (ok, reason)


# The percentages the update scenario writes, per boot ("start": no progress file yet).
UPDATE_STEPS = {
    "update": ("start", "1", "42", "57", "50", "99", "100"),
    "demo": tuple(str(v) for v in range(0, 101, 10)),
}


def step_order(step):
    return -1 if step == "start" else int(step)


def bar_checks():
    steps = sorted({s for boot_steps in UPDATE_STEPS.values() for s in boot_steps}, key=step_order)
    return tuple(Check(f"fw-bar-{s}", tuple(b for b, ss in UPDATE_STEPS.items() if s in ss),
                       ("fwupdate_screen",), judge_fw_bar(s)) for s in steps)


EVERY = tuple(boot.name for boot in BOOTS)
SHOWN = tuple(boot.name for boot in BOOTS if boot.base_modules)  # framebuffer and input
PAD = ("checks", "demo")
UPDATE = ("update", "demo")
UART = ("uart-pl011", "uart-16550a")
ROTATE = ("lcd_rotate_test",)

CHECKS = (
    Check("device-boot", SHOWN, (), judge_boot),
    Check("device-framebuffer", SHOWN, (), judge_framebuffer),
    Check("pad-identity", PAD, ("pad_bridge",), judge_pad_identity),
    Check("pad-capabilities", ("checks",), ("pad_bridge",), judge_pad_capabilities),
    Check("pad-range", ("checks",), ("pad_bridge",), judge_pad_range),
    Check("pad-events", PAD, ("pad_bridge",), judge_pad_events),
    Check("pad-log", ("checks",), ("pad_bridge",), judge_pad_log),
    Check("uart-line-settings", UART, ("pad_bridge",), uart_checks.judge_line),
    Check("uart-bytes-read", UART, ("pad_bridge",), uart_checks.judge_bytes),
    Check("uart-frames-20ms", UART, ("pad_bridge",), uart_checks.judge_rate(20)),
    Check("uart-frames-16ms", UART, ("pad_bridge",), uart_checks.judge_rate(16)),
    Check("uart-frames-10ms", UART, ("pad_bridge",), uart_checks.judge_rate(10)),
    Check("uart-xon-xoff-bytes", UART, ("pad_bridge",), uart_checks.judge_flow_control_bytes),
    Check("uart-after-silence", UART, ("pad_bridge",), uart_checks.judge_after_silence),
    Check("keyshm-layout", ("checks",), ("keyshm",), judge_keyshm_layout),
    Check("keyshm-owner-death", ("checks",), ("keyshm",), judge_keyshm_owner_death),
    Check("keyshm-tests", ("checks",), ("keyshm", "keyshm_tests"), judge_keyshm_tests),
    Check("keystore-contention", ("keystress",), ("keyshm",),
          fault_checks.judge_keystress_contend),
    Check("keystore-creators", ("keystress",), ("keyshm",), fault_checks.judge_keystress_creators),
    Check("rotate-lines", ("checks",), ROTATE, judge_rotate_lines),
    Check("rotate-cycle", ("checks",), ROTATE, judge_rotate_cycle),
    Check("rotate-escape", ("checks",), ROTATE, judge_rotate_escape),
    Check("rotate-panel-1", ("checks",), ROTATE, judge_rotate_panel(1)),
    Check("rotate-panel-2", ("checks",), ROTATE, judge_rotate_panel(2)),
    Check("rotate-bmp-testm", ("checks",), ROTATE,
          judge_bmp("bmp-testm", (640, 480), lambda x, y: x < 20)),
    Check("rotate-bmp-testr", ("checks",), ROTATE,
          judge_bmp("bmp-testr", (480, 640), lambda x, y: y >= 620)),
    Check("fw-lines", UPDATE, ("fwupdate_screen",), judge_fw_lines),
) + bar_checks() + (
    Check("fw-done-screen", UPDATE, ("fwupdate_screen",), judge_fw_done),
    Check("fw-poweroff", UPDATE, ("fwupdate_screen",), judge_fw_poweroff),
    Check("update-power-cut", ("powercut",), ("fwupdate_screen",),
          fault_checks.judge_powercut_payload),
    Check("update-power-cut-order", ("powercut",), ("fwupdate_screen",),
          fault_checks.judge_powercut_order),
) + tuple(Check(f"end-{name}", (name,), (), judge_end) for name in EVERY)


def checks_for(mode):
    """The checks of one harness mode, each limited to the boots of that mode, in table order."""
    names = {boot.name for boot in boots_for(mode)}
    table = []
    for check in CHECKS:
        boots = tuple(b for b in check.boots if b in names)
        if boots:
            table.append(Check(check.name, boots, check.needs, check.judge))
    return table


def verdict(check, observed, programs):
    """("PASS", "") or ("FAIL"|"MISSING", reason) for one check."""
    absent = [p for p in check.needs if p not in programs]
    if absent:
        return "MISSING", f"{' '.join(absent)} not in the image"
    for boot in check.boots:
        seen = observed.get(boot)
        if seen is None:
            return "FAIL", f"the {boot} boot did not run"
        try:
            ok, reason = check.judge(seen)
        except Absent as gone:
            return "FAIL", str(gone)
        if not ok:
            return "FAIL", (f"{boot}: " if len(check.boots) > 1 else "") + reason
    return "PASS", ""


def judge_all(mode, observed, programs, out=sys.stdout):
    """Prints the plan line and one line per check; returns the number not passed."""
    table = checks_for(mode)
    print(f"1..{len(table)}", file=out)
    failed = 0
    for check in table:
        state, reason = verdict(check, observed, programs)
        failed += state != "PASS"
        print(f"{check.name:<22} {state}{' (' + reason + ')' if reason else ''}", file=out)
    return failed


# --- Screens --------------------------------------------------------------------------------


def landscape(page):
    """The panel page as the user sees it: panel (c, r) at X = 639 - r, Y = c."""
    from PIL import Image
    panel = Image.frombytes("RGB", (PANEL_W, PANEL_H), page, "raw", "BGRX")
    return panel.transpose(Image.Transpose.ROTATE_270)


def write_screens(seen, out_dir, prefix):
    """The panel dumps of one boot, in export order, as landscape PNGs."""
    pictures = []
    for name, (data, info) in seen.exports.items():
        if name == "fw-done":
            pictures.append(("complete", data))
        elif name.startswith("fw-") and name[3:].isdigit() or name == "fw-start":
            pictures.append((f"progress-{name[3:]}", data))
        elif re.fullmatch(r"rotate-\d+", name):
            pictures.append((f"rotate-cycle-{name[7:]}",
                             shown_page(data, int(info.get("yoffset", 0)))))
    for index, (label, page) in enumerate(pictures, start=1):
        if len(page) < PAGE:
            continue
        path = os.path.join(out_dir, f"{prefix}{index:02d}-{label}.png")
        landscape(page).save(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=("boots", "judge"))
    parser.add_argument("--mode", default="test", choices=("test", "demo"))
    parser.add_argument("--work", required=True)
    parser.add_argument("--top", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--screens")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    if args.action == "boots":
        write_boots(args.mode, work, os.path.abspath(args.top))
        return 0
    programs = read_text(os.path.join(work, "programs")).split()
    observed = {boot.name: observe(work, boot) for boot in boots_for(args.mode)}
    if args.screens:
        os.makedirs(args.screens, exist_ok=True)
        for seen in observed.values():
            write_screens(seen, args.screens, "" if args.mode == "demo" else f"{seen.boot}-")
    failed = judge_all(args.mode, observed, programs)
    total = len(checks_for(args.mode))
    times = ", ".join(f"{s.boot} {s.seconds} s" for s in observed.values())
    print(f"---- {total - failed} passed, {failed} failed or missing (boots: {times})")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
