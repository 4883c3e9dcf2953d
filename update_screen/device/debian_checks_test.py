#!/usr/bin/python3
"""fwupdate_screen's checks on the Debian roots, on canned observations: what each boot
exports is named for its release; the start, the console and the lines are judged as a
user of the device would see them."""
import unittest

from devicecheck.judging import text
from devicecheck.observe import canned as seen_from

from . import canned, checks, debian_checks

JUDGES = {c.name: c.judge for c in checks.CHECKS if ".debian" in c.name}


def seen(boot, **replaced):
    exports, _, _ = canned.canned(boot, None)
    exports.update({debian_checks.export(boot[6:8], k.replace("_", ".")): v
                    for k, v in replaced.items()})
    return seen_from(boot, exports)


def judge(check, observed):
    return JUDGES[check](observed)[0]


class Boots(unittest.TestCase):
    def test_each_release_has_a_boot_per_start_and_its_own_checks(self):
        names = [b.name for b in debian_checks.BOOTS]
        self.assertEqual(names, ["debian11-update-unit", "debian11-update-login",
                                 "debian12-update-unit", "debian12-update-login"])
        for boot in debian_checks.BOOTS:
            self.assertIn("drm_kms_helper.drm_fbdev_overalloc=200", boot.append)
            # The root with SDL of this commit, linked where the boot looks for it.
            self.assertEqual(boot.kernel, "{work}/{boot}-root/vmlinuz")
            self.assertIn("--screens", boot.prepare)
            self.assertIn("{work}/{boot}-root", boot.prepare)
        self.assertEqual(JUDGES.keys(), {f"fwupdate_screen.debian{r}-{c}"
                                         for r in ("11", "12")
                                         for c in ("screens-shown", "console-in-graphics",
                                                   "started-as-asked", "lines-and-poweroff")})


class Start(unittest.TestCase):
    CASES = (
        # (boot, start.txt lines, passes)
        ("debian11-update-unit", ["cgroup 0::/system.slice/gikey-update.service"], True),
        ("debian11-update-unit", ["cgroup 0::/user.slice/user-0.slice/session-1.scope",
                                  "sessions  1 0 root seat0 tty1;"], False),
        ("debian12-update-login", ["cgroup 0::/user.slice/user-0.slice/session-3.scope",
                                   "sessions  3 0 root seat0 tty1;"], True),
        # A session, but not the console's: no login on tty1.
        ("debian12-update-login", ["cgroup 0::/user.slice/user-0.slice/session-3.scope",
                                   "sessions  3 0 root seat0 tty2;"], False),
        # The getty's own process, without a session: not a login.
        ("debian12-update-login", ["cgroup 0::/system.slice/system-getty.slice/getty@tty1.service",
                                   "sessions "], False),
        # The program was gone before it could be looked at.
        ("debian12-update-unit", ["cgroup ", "sessions "], False),
    )

    def test_the_screen_ran_where_the_boot_started_it(self):
        for boot, lines, passes in self.CASES:
            release = boot[6:8]
            with self.subTest(boot=boot, lines=lines):
                observed = seen(boot, start_txt=text(lines + ["poweroff poweroff asked"]))
                self.assertEqual(judge(f"fwupdate_screen.debian{release}-started-as-asked",
                                       observed), passes)


class Console(unittest.TestCase):
    def test_a_screen_without_its_console_state_fails(self):
        lines = canned.console_states().decode().splitlines()[:-1]
        observed = seen("debian12-update-unit", console_txt=text(lines))
        ok, reason = JUDGES["fwupdate_screen.debian12-console-in-graphics"](observed)
        self.assertFalse(ok)
        self.assertIn("done", reason)

    def test_graphics_mode_on_one_terminal_passes(self):
        self.assertTrue(judge("fwupdate_screen.debian11-console-in-graphics",
                              seen("debian11-update-login")))


class Lines(unittest.TestCase):
    def test_a_screen_that_never_asked_for_poweroff_fails(self):
        observed = seen("debian11-update-unit", start_txt=canned.start_facts(
            "debian11-update-unit", poweroff="never"))
        self.assertFalse(judge("fwupdate_screen.debian11-lines-and-poweroff", observed))


if __name__ == "__main__":
    unittest.main()
