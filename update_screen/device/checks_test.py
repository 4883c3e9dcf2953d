#!/usr/bin/python3
"""fwupdate_screen's update checks on canned observations: a device that behaved passes;
each fault fails its own check; the steps handed to the guest give one bar check each."""
import tempfile
import unittest

from devicecheck.observe import canned as seen_from

from . import canned, checks

UPDATE_JUDGES = {c.name: c.judge for c in checks.CHECKS if "update" in c.boots}


def seen_with(**replaced):
    exports, _, _ = canned.canned("update", None)
    exports.update(replaced)
    return seen_from("update", exports)


class Steps(unittest.TestCase):
    def test_the_guest_gets_the_steps_as_written_and_exports_them_without_percent(self):
        self.assertEqual(checks.steps_word("update"), "gikey.steps=start,1,42,57%,50,99,100")
        names = [c.name for c in checks.bar_checks()]
        self.assertIn("fwupdate_screen.bar-57", names)
        self.assertEqual(names[0], "fwupdate_screen.bar-start")
        self.assertEqual(checks.expected_fill("57%"), 57 * 240 // 100)

    def test_a_step_written_in_one_boot_only_is_judged_there(self):
        bars = {c.name: c.boots for c in checks.bar_checks()}
        self.assertEqual(bars["fwupdate_screen.bar-42"], ("update",))
        self.assertEqual(bars["fwupdate_screen.bar-10"], ("demo",))
        self.assertEqual(bars["fwupdate_screen.bar-50"], ("update", "demo"))


class Judges(unittest.TestCase):
    def test_a_device_that_behaved_passes(self):
        for name, judge in UPDATE_JUDGES.items():
            with self.subTest(check=name):
                ok, reason = judge(seen_with())
                self.assertTrue(ok, reason)

    def test_each_fault_of_the_update_fails_its_own_check(self):
        for check, export, data in canned.FAULTS:
            if check not in UPDATE_JUDGES:
                continue
            with self.subTest(check=check):
                failing = {n for n, j in UPDATE_JUDGES.items()
                           if not j(seen_with(**{export: data}))[0]}
                self.assertEqual(failing, {check})

    def test_a_page_read_back_without_its_flip_says_so(self):
        # The stand-in script names a step as its export does: "57%" as 57.
        seen = seen_with(**{"fw-42": canned.bar_page(2), "fw-57": canned.bar_page(2)})
        seen.console = ("update: the screen did not flip for 42\r\n"
                        "update: the screen did not flip for 57\n"
                        "update: the screen did not flip for 100\n")
        for check in ("fwupdate_screen.bar-42", "fwupdate_screen.bar-57"):
            ok, reason = UPDATE_JUDGES[check](seen)
            self.assertFalse(ok)
            self.assertTrue(reason.endswith("read back without a flip"), reason)
        self.assertNotIn("flip", UPDATE_JUDGES["fwupdate_screen.bar-1"](seen)[1])

    def test_the_power_cut_boot_that_behaved_passes(self):
        with tempfile.TemporaryDirectory() as scratch:
            exports, disks, _ = canned.canned("powercut", scratch)
            seen = seen_from("powercut", exports, disks)
            for check in checks.CHECKS:
                if "powercut" in check.boots:
                    with self.subTest(check=check.name):
                        ok, reason = check.judge(seen)
                        self.assertTrue(ok, reason)


if __name__ == "__main__":
    unittest.main()
