"""What fwupdate_screen's boots leave on a device that behaved, and the faults its checks
exist for, for the judges' tests (here and across every program's checks)."""
import os

from devicecheck.judging import PAGE, LINE, text

from . import checks, debian_checks, powercut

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
    if boot in {b.name for b in debian_checks.BOOTS}:
        return debian_exports(boot), {}, ""
    if boot == "powercut":
        folder = os.path.join(scratch, "powercut")
        os.makedirs(folder, exist_ok=True)
        exports, disks = powercut.canned(folder)
        return exports, disks, ""
    return {}, {}, ""


def console_states(mode="graphics", back_at=None):
    """The console at each screen: the screen's terminal 2 in MODE; from screen BACK_AT
    on, terminal 1 (the console's own) instead."""
    return text([f"{s} 60.000 vt {1 if back_at is not None and i >= back_at else 2} mode "
                 f"{mode} yoffset {640 * (i % 2 == 0)}"
                 for i, s in enumerate(debian_checks.SCREENS)])


def start_facts(boot, poweroff="poweroff asked"):
    if boot.endswith("-unit"):
        cgroup, sessions = "0::/system.slice/gikey-update.service", ""
    else:
        cgroup, sessions = "0::/user.slice/user-0.slice/session-1.scope", " 1 0 root seat0 tty1;"
    return text([f"cgroup {cgroup}", f"sessions {sessions}", f"poweroff {poweroff}"])


def debian_exports(boot):
    """A Debian boot that behaved: each screen on the shown page, in graphics mode."""
    release = boot[len("debian"):].split("-")[0]
    exports = {debian_checks.shown(release, s): bar_page(checks.expected_fill(s))
               for s in debian_checks.STEPS}
    exports[debian_checks.shown(release, "done")] = done_page()
    for name, data in (("console.txt", console_states()), ("start.txt", start_facts(boot)),
                       ("install-status", b"0\n"), ("fwupdate.log", text(FW_LOG))):
        exports[debian_checks.export(release, name)] = data
    return exports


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
    # The panel left on the console's page (black) while the picture went to the other.
    ("fwupdate_screen.debian11-screens-shown", debian_checks.shown("11", "42"),
     page_with(lambda put: None)),
    ("fwupdate_screen.debian12-screens-shown", debian_checks.shown("12", "done"), bar_page(240)),
    ("fwupdate_screen.debian11-console-in-graphics", debian_checks.export("11", "console.txt"),
     console_states("text")),
    ("fwupdate_screen.debian12-console-in-graphics", debian_checks.export("12", "console.txt"),
     console_states(back_at=2)),
    ("fwupdate_screen.debian11-started-as-asked", debian_checks.export("11", "start.txt"),
     text(["cgroup 0::/system.slice/system-getty.slice/getty@tty1.service", "sessions ",
           "poweroff poweroff asked"])),
    ("fwupdate_screen.debian11-lines-and-poweroff", debian_checks.export("11", "install-status"),
     b"1\n"),
    ("fwupdate_screen.debian12-lines-and-poweroff", debian_checks.export("12", "fwupdate.log"),
     text(FW_LOG[:3])),
]
