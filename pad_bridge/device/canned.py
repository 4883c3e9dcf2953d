"""What pad_bridge's boots leave on a device that behaved, and the faults its checks
exist for, for the judges' tests (here and across every program's checks)."""
from devicecheck.judging import text

from . import checks, package_fixtures, uart_fixtures

EVDEV = ["node /dev/input/event1", "name uinput-gikey", "id bus 6 vendor 0 product 0 version 1",
         "ev bits 0x1b", "keys: count 255 first 1 last 255", "msc: count 1 first 0 last 0",
         "abs: count 2 first 0 last 1",
         "absinfo 0 min -255 max 255 fuzz 0 flat 0 value 0",
         "absinfo 1 min -255 max 255 fuzz 0 flat 0 value 0", "ready"] + checks.PAD_EVENTS
PAD_LOG = ["fd->open", " 00 01 02 03 04 05"]


def canned(boot, scratch):
    """(exports, disks, companion log) of BOOT; scratch: a folder for disk images."""
    if boot in checks.PTY:
        return {"evdev.log": text(EVDEV), "pad.log": text(PAD_LOG)}, {}, ""
    if boot in checks.UART:
        exports, companion_log = uart_fixtures.canned()
        return exports, {}, companion_log
    for release, package_boot in checks.PACKAGE_BOOTS.items():
        if boot == package_boot.name:
            exports, companion_log = package_fixtures.canned(release)
            return exports, {}, companion_log
    return {}, {}, ""


# (check, export, what the faulty device exports instead); each fails only its check.
FAULTS = [
    ("pad_bridge.identity", "evdev.log", text([l for l in EVDEV if not l.startswith("id ")])),
    ("pad_bridge.capabilities", "evdev.log",
     text([l.replace("count 255", "count 256") for l in EVDEV])),
    ("pad_bridge.range", "evdev.log", text([l.replace("min -255", "min 0") for l in EVDEV])),
    ("pad_bridge.events", "evdev.log", text(EVDEV[:-2])),
    ("pad_bridge.log", "pad.log", text([" 00 01 02 03 04 05", "pk_report_abs:138"])),
]
# The package boots': the first of each of their checks in package_fixtures' tables.
FIRST_PACKAGE_FAULTS = {}
for release in package_fixtures.RELEASES:
    for suffix, exports, _ in package_fixtures.faults(release):
        FIRST_PACKAGE_FAULTS.setdefault(f"pad_bridge.debian{release}-{suffix}", exports)
FAULTS += [(check, name, data) for check, exports in FIRST_PACKAGE_FAULTS.items()
           for name, data in exports.items()]
