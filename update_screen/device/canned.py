"""What fwupdate_screen's boots leave on a device that behaved, and the faults its checks
exist for, for the judges' tests (here and across every program's checks)."""
import os

import checks
import powercut
from devicecheck.judging import PAGE, LINE, text

FW_LOG = ["0x1234:640x480@3chn", "0xab:640x480@3chn", "0xcd:240x32@3chn", "done"]


def page_with(paint):
    """A 32-bit XRGB panel page, black, with paint(set_pixel) applied."""
    page = bytearray(PAGE)

    def put(c, r, rgb):
        at = r * LINE + c * 4
        page[at:at + 3] = bytes((rgb[2], rgb[1], rgb[0]))

    paint(put)
    return bytes(page)


def bar_page(fill, spill=False):
    def paint(put):
        for r in range(200, 440):
            for c in range(346, 378):
                put(c, r, (200, 40, 40) if r >= 440 - fill else (28, 33, 39))
            if spill:
                put(345, r, (200, 40, 40))
    return page_with(paint)


def done_page(gold=True):
    def paint(put):
        if gold:
            for x in range(301, 341):
                for y in range(304, 344):
                    put(y, 639 - x, (220, 180, 60))
    return page_with(paint)


def canned(boot, scratch):
    """(exports, disks, companion log) of BOOT; scratch: a folder for disk images."""
    if boot in checks.STEPS:
        exports = {f"fw-{checks.step_name(s)}": bar_page(checks.expected_fill(s))
                   for s in checks.STEPS[boot]}
        exports.update({"fwupdate.log": text(FW_LOG), "fw-done": done_page(),
                        "fw-fallback": b"0\n"})
        return exports, {}, ""
    if boot == "powercut":
        folder = os.path.join(scratch, "powercut")
        os.makedirs(folder, exist_ok=True)
        exports, disks = powercut.canned(folder)
        return exports, disks, ""
    return {}, {}, ""


# (check, export, what the faulty device exports instead); each fails only its check.
FAULTS = [
    ("fwupdate_screen.lines", "fwupdate.log", text(FW_LOG[:3])),
    ("fwupdate_screen.bar-42", "fw-42", bar_page(120)),
    ("fwupdate_screen.bar-100", "fw-100", bar_page(240, spill=True)),
    ("fwupdate_screen.done-screen", "fw-done", done_page(gold=False)),
    ("fwupdate_screen.poweroff", "fw-fallback", b"1\n"),
    ("fwupdate_screen.power-cut", "powercut-payload.sha256", b"0" * 64 + b"\n"),
    ("fwupdate_screen.power-cut-order", "powercut-commands",
     text([c for c in powercut.COMMANDS if c != "sync"])),
]
