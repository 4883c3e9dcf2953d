#!/usr/bin/python3
"""The device checks' judge on canned observations: a device that behaved passes every
check; each fault a check exists for fails that check (and only that one); a program
absent from the image makes all of its checks MISSING; exports are read back from a
dump disk as the guest writes them; boots are described for the harness field by field."""
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import fault_checks  # noqa: E402
import uart_checks_test  # noqa: E402
from PIL import Image  # noqa: E402

PAGE, LINE = checks.PAGE, checks.LINE
PROGRAMS = ("fwupdate_screen", "pad_bridge", "keyshm", "lcd_rotate_test", "keyshm_tests")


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


def rotate_memory(hidden_clear=True, red=True):
    pattern = checks.rotated_pattern() if red else bytes(PAGE)
    other = bytes(PAGE) if hidden_clear else b"\xff" * PAGE
    return pattern + other


def bmp(size, red_test):
    picture = Image.new("RGB", size)
    for y in range(size[1]):
        for x in range(size[0]):
            if red_test(x, y):
                picture.putpixel((x, y), (255, 0, 0))
    out = io.BytesIO()
    picture.save(out, format="BMP")
    return out.getvalue()


def text(lines):
    return ("\n".join(lines) + "\n").encode()


EVDEV = ["node /dev/input/event1", "name uinput-gikey", "id bus 6 vendor 0 product 0 version 1",
         "ev bits 0x1b", "keys: count 255 first 1 last 255", "msc: count 1 first 0 last 0",
         "abs: count 2 first 0 last 1",
         "absinfo 0 min -255 max 255 fuzz 0 flat 0 value 0",
         "absinfo 1 min -255 max 255 fuzz 0 flat 0 value 0", "ready"] + checks.PAD_EVENTS
SHM = ["size 84 mode 666"] + [f"word {o} " + {24: "11", 68: "-5"}.get(o, "0")
                              for o in range(24, 84, 4)]
ROTATE_LOG = checks.ROTATE_LINES + checks.ROTATE_LINES[-2:]
FW_LOG = ["0x1234:640x480@3chn", "0xab:640x480@3chn", "0xcd:240x32@3chn", "done"]

# Built once: the BMP and page fixtures take a moment.
TESTM = bmp((640, 480), lambda x, y: x < 20)
TESTR = bmp((480, 640), lambda x, y: y >= 620)


def good_exports(boot):
    exports = {
        "devices": text(["fb0", "uinput", "dump-disk"]),
        "fb-info": text(["fb 480x640 virtual 480x1280 bpp 32 yoffset 0 line 1920 memory 2457600"]),
    }
    if boot in ("checks", "demo"):
        exports.update({
            "evdev.log": text(EVDEV),
            "pad.log": text(["fd->open", " 00 01 02 03 04 05"]),
        })
    if boot == "checks":
        exports.update({
            "k-set0.log": text(["key 0 value 0 => 11"]),
            "k-set11.log": text(["key 11 value 0 => -5"]),
            "shm.txt": text(SHM),
            "k-dead.log": text(["[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD",
                                "[GetKeyShm]: pthread_mutex_consistent() returned 0",
                                "key 0 value 11"]),
            "k-again.log": text(["key 0 value 11"]),
            "keyshm-tests.log": text(["[==========] 19 tests ran.", "[  PASSED  ] 19 tests."]),
            "keyshm-tests.status": b"0\n",
            "rotate-1": rotate_memory(),
            "rotate-2": rotate_memory(hidden_clear=False),
            "bmp-testm": TESTM,
            "bmp-testr": TESTR,
            "rotate-cycle-2.log": text(ROTATE_LOG),
            "rotate-cycle-2.bmps": b"921654 921654\n",
            "rotate-escape-press.log": text(ROTATE_LOG),
            "rotate-escape-alive": b"1\n",
            "rotate.status": b"0\n",
            "rotate.log": text(ROTATE_LOG),
        })
    if boot in checks.UPDATE_STEPS:
        for step in checks.UPDATE_STEPS[boot]:
            exports[f"fw-{step}"] = bar_page(checks.expected_fill(step))
        exports.update({
            "fwupdate.log": text(FW_LOG),
            "fw-done": done_page(),
            "fw-fallback": b"0\n",
        })
    return exports


# The exports and disk images of the key store and power-cut boots, made once.
DISKS_FOLDER = tempfile.TemporaryDirectory()


def fault_boot(boot):
    folder = os.path.join(DISKS_FOLDER.name, boot)
    os.makedirs(folder)
    return fault_checks.canned(boot, folder)


FAULT_BOOTS = {boot: fault_boot(boot) for boot in ("keystress", "powercut")}


# What the UART boots leave, with the controller simulator's record.
UART_EXPORTS, UART_COMPANION_LOG = uart_checks_test.canned()


def observed(mode, change=None):
    """Every boot of the mode as a device that behaved leaves it; change(boot, exports)
    may alter what a boot exported."""
    result = {}
    for boot in checks.boots_for(mode):
        exports = good_exports(boot.name)
        fault_exports, disks = FAULT_BOOTS.get(boot.name, ({}, {}))
        exports.update(fault_exports)
        if boot.name in checks.UART:
            exports.update(UART_EXPORTS)
        if change:
            change(boot.name, exports)
        seen = checks.Observed(boot=boot.name, reached_end=True, seconds=20)
        seen.exports = {name: (data, {"yoffset": "0"} if name.startswith("rotate-") else {})
                        for name, data in exports.items()}
        seen.disks = dict(disks)
        seen.companion_log = UART_COMPANION_LOG if boot.name in checks.UART else ""
        result[boot.name] = seen
    return result


def verdicts(mode, seen, programs=PROGRAMS):
    return {c.name: checks.verdict(c, seen, programs) for c in checks.checks_for(mode)}


def not_passed(table):
    return {name: v for name, v in table.items() if v[0] != "PASS"}


def replace(name, data, boot=None):
    def change(b, exports):
        if name in exports and (boot is None or b == boot):
            exports[name] = data
    return change


def remove(name):
    def change(b, exports):
        exports.pop(name, None)
    return change


class Judge(unittest.TestCase):
    def test_a_device_that_behaved_passes_every_check(self):
        for mode in ("test", "demo"):
            with self.subTest(mode=mode):
                self.assertEqual(not_passed(verdicts(mode, observed(mode))), {})

    def test_plan_line_first_then_one_line_per_check(self):
        out = io.StringIO()
        failed = checks.judge_all("test", observed("test"), PROGRAMS, out)
        lines = out.getvalue().splitlines()
        table = checks.checks_for("test")
        self.assertEqual(failed, 0)
        self.assertEqual(lines[0], f"1..{len(table)}")
        self.assertEqual([l.split()[0] for l in lines[1:]], [c.name for c in table])
        self.assertTrue(all(l.split()[1] == "PASS" for l in lines[1:]))

    def test_each_fault_fails_its_own_check(self):
        half_bar = bar_page(120)
        cases = [
            ("device-boot", replace("devices", text(["fb0", "uinput"]))),
            ("device-framebuffer", replace("fb-info", text(["fb 480x640 virtual 480x640 bpp 32"]))),
            ("pad-identity", replace("evdev.log", text([l for l in EVDEV if not l.startswith("id ")]))),
            ("pad-capabilities", replace("evdev.log", text(
                [l.replace("count 255", "count 256") for l in EVDEV]))),
            ("pad-range", replace("evdev.log", text([l.replace("min -255", "min 0") for l in EVDEV]))),
            ("pad-events", replace("evdev.log", text(EVDEV[:-2]))),
            ("pad-log", replace("pad.log", text([" 00 01 02 03 04 05", "pk_report_abs:138"]))),
            ("keyshm-layout", replace("shm.txt", text(SHM[:-1] + ["word 80 7"]))),
            ("keyshm-owner-death", replace("k-again.log", text(
                ["[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD", "key 0 value 11"]))),
            ("keyshm-tests", replace("keyshm-tests.log", text(["[  SKIPPED ] KeyShm.OwnerDeath"]))),
            ("rotate-lines", replace("rotate.log", text(ROTATE_LOG[1:]))),
            ("rotate-cycle", replace("rotate-cycle-2.bmps", b"921654 0\n")),
            ("rotate-escape", replace("rotate-escape-alive", b"0\n")),
            ("rotate-panel-1", replace("rotate-1", rotate_memory(hidden_clear=False))),
            ("rotate-panel-2", replace("rotate-2", rotate_memory(red=False))),
            ("rotate-bmp-testm", replace("bmp-testm", TESTR)),
            ("rotate-bmp-testr", replace("bmp-testr", TESTM)),
            ("fw-lines", replace("fwupdate.log", text(FW_LOG[:3]))),
            ("fw-bar-42", replace("fw-42", half_bar)),
            ("fw-bar-100", replace("fw-100", bar_page(240, spill=True))),
            ("fw-done-screen", replace("fw-done", done_page(gold=False))),
            ("fw-poweroff", replace("fw-fallback", b"1\n")),
            ("keystore-contention", replace("keystress-contend", text(
                [fault_checks.CONTEND.replace("lost 0", "lost 1")]))),
            ("keystore-creators", replace("keystress-creators", text(
                [fault_checks.CREATORS.replace("repaired 11", "repaired 9")]))),
            ("update-power-cut", replace("powercut-payload.sha256", b"0" * 64 + b"\n")),
            ("update-power-cut-order", replace("powercut-commands", text(
                [c for c in fault_checks.COMMANDS if c != "sync"]))),
        ]
        for check, change in cases:
            with self.subTest(check=check):
                failed = not_passed(verdicts("test", observed("test", change)))
                self.assertEqual(list(failed), [check])
                self.assertEqual(failed[check][0], "FAIL")

    def test_the_keyshm_tests_status_counts(self):
        failed = not_passed(verdicts("test", observed("test", replace("keyshm-tests.status", b"1\n"))))
        self.assertEqual(failed, {"keyshm-tests": ("FAIL", "status 1, 0 skipped")})

    def test_a_check_passes_only_in_every_boot_that_ran_it(self):
        failed = not_passed(verdicts("test", observed("test", replace(
            "fb-info", text(["fb 480x640 virtual 480x640"]), boot="update"))))
        self.assertEqual(list(failed), ["device-framebuffer"])
        self.assertTrue(failed["device-framebuffer"][1].startswith("update: "))

    def test_an_observation_not_exported_fails_the_check_that_needs_it(self):
        failed = not_passed(verdicts("test", observed("test", remove("rotate.status"))))
        self.assertEqual(failed, {"rotate-escape": ("FAIL", "no rotate.status from the checks boot")})

    def test_a_boot_that_did_not_end_fails_its_end_check(self):
        seen = observed("test")
        seen["update"].reached_end = False
        seen["checks"].watchdog_fired = True
        self.assertEqual(set(not_passed(verdicts("test", seen))), {"end-checks", "end-update"})

    def test_a_boot_without_display_and_input_is_not_judged_on_them(self):
        names = {boot.name for boot in checks.BOOTS if not boot.base_modules}
        self.assertTrue(names)
        for check in checks.CHECKS:
            if check.name in ("device-boot", "device-framebuffer"):
                self.assertFalse(names & set(check.boots), check.name)

    def test_every_check_of_an_absent_program_is_missing(self):
        # Nothing observed at all: the program's checks say MISSING, not FAIL.
        for program in ("pad_bridge", "keyshm", "lcd_rotate_test", "fwupdate_screen", "keyshm_tests"):
            with self.subTest(program=program):
                table = verdicts("test", {b.name: checks.Observed(boot=b.name, reached_end=True)
                                          for b in checks.boots_for("test")},
                                 [p for p in PROGRAMS if p != program])
                missing = {n for n, v in table.items() if v[0] == "MISSING"}
                needing = {c.name for c in checks.checks_for("test") if program in c.needs}
                self.assertTrue(needing)
                self.assertEqual(missing, needing)
                self.assertTrue(all(v[0] == "FAIL" for n, v in table.items()
                                    if n not in missing and not n.startswith("end-")))


class Exports(unittest.TestCase):
    def test_exports_are_read_back_from_the_dump_disk(self):
        with tempfile.TemporaryDirectory() as work:
            boot = checks.Boot("x", scenarios=("pad",))
            with open(os.path.join(work, "x-dump.img"), "wb") as dump:
                dump.seek(3 * checks.BLOCK)
                dump.write(b"hello")
                dump.seek(5 * checks.BLOCK)
                dump.write(b"")
            console = ["noise", "EXPORT 3 greeting 5 yoffset=640", "EXPORT 5 empty 0",
                       "EXPORT x bad 1", "DEVICE-END"]
            with open(os.path.join(work, "console-x.txt"), "w") as f:
                f.write("\n".join(console) + "\n")
            with open(os.path.join(work, "status-x"), "w") as f:
                f.write("124 181\n")
            seen = checks.observe(work, boot)
            self.assertEqual(seen.exports, {"greeting": (b"hello", {"yoffset": "640"}),
                                            "empty": (b"", {})})
            self.assertTrue(seen.reached_end)
            self.assertTrue(seen.watchdog_fired)
            self.assertEqual(seen.seconds, 181)


class Boots(unittest.TestCase):
    def test_a_boot_is_described_field_by_field(self):
        boot = checks.Boot("uart", scenarios=("uart", "pad"), smp=4, console="hvc0",
                           qemu=("-chardev", "socket,id=ctl,path={work}/{boot}.sock,server=on,wait=off",
                                 "-serial", "chardev:ctl"),
                           disks=(checks.Disk("data", 64, "ext4"),),
                           companion=("/usr/bin/python3", "{top}/sim.py", "{work}/{boot}.sock"),
                           modules=("ext4",), watchdog_s=300)
        saved = checks.BOOTS
        checks.BOOTS = (boot,)
        try:
            with tempfile.TemporaryDirectory() as work, \
                    open(os.devnull, "w") as quiet:
                stdout, sys.stdout = sys.stdout, quiet
                try:
                    checks.write_boots("test", work, "/src")
                finally:
                    sys.stdout = stdout

                def read(name):
                    with open(os.path.join(work, "boots", "uart", name)) as f:
                        return f.read().splitlines()

                self.assertEqual(read("scenarios"), ["uart,pad"])
                self.assertEqual(read("smp"), ["4"])
                self.assertEqual(read("console"), ["hvc0"])
                self.assertEqual(read("qemu"), ["-chardev",
                                                f"socket,id=ctl,path={work}/uart.sock,server=on,wait=off",
                                                "-serial", "chardev:ctl"])
                self.assertEqual(read("disks"), ["data 64 ext4"])
                self.assertEqual(read("companion"), ["/usr/bin/python3", "/src/sim.py", f"{work}/uart.sock"])
                self.assertEqual(read("watchdog"), ["300"])
                self.assertEqual(read("modules"), list(checks.BASE_MODULES) + ["ext4"])
                with open(os.path.join(work, "boots", "modules")) as f:
                    self.assertEqual(f.read().splitlines(), list(checks.BASE_MODULES) + ["ext4"])
        finally:
            checks.BOOTS = saved


if __name__ == "__main__":
    unittest.main()
