#!/usr/bin/python3
"""lcd_rotate_test's device checks on canned observations: a device that behaved passes;
each fault fails its own check, an export not made fails the check that needs it."""
import unittest

from devicecheck.observe import Absent, canned as seen_from

from . import canned, checks

JUDGES = {c.name: c.judge for c in checks.CHECKS}
BOOT_OF = {c.name: c.boots[0] for c in checks.CHECKS}


def seen_with(boot="checks", **replaced):
    exports, _, _ = canned.canned(boot, None)
    exports.update(replaced)
    return seen_from(boot, exports)


class Judges(unittest.TestCase):
    def test_a_device_that_behaved_passes(self):
        for name, judge in JUDGES.items():
            with self.subTest(check=name):
                ok, reason = judge(seen_with(BOOT_OF[name]))
                self.assertTrue(ok, reason)

    def test_each_fault_fails_its_own_check(self):
        for check, export, data in canned.FAULTS:
            with self.subTest(check=check):
                boot = BOOT_OF[check]
                failing = {n for n, j in JUDGES.items()
                           if BOOT_OF[n] == boot and not j(seen_with(boot, **{export: data}))[0]}
                self.assertEqual(failing, {check})

    def test_a_framebuffer_with_two_pages_proves_nothing_of_the_refusal(self):
        two_pages = canned.text(["fb 480x640 virtual 480x1280 bpp 32 yoffset 0 line 1920 "
                                 "memory 2457600"])
        ok, reason = checks.judge_one_page(seen_with("rotate-one-page",
                                                     **{"one-page-fb.txt": two_pages}))
        self.assertFalse(ok)
        self.assertIn("inconclusive", reason)

    def test_the_panel_is_judged_on_the_page_on_display(self):
        # The turned pattern on the second page, shown there: as good as on the first.
        memory = canned.rotate_memory()
        moved = memory[len(memory) // 2:] + memory[:len(memory) // 2]
        ok, reason = checks.judge_panel(2)(seen_with(**{"rotate-2": (moved, {"yoffset": "640"})}))
        self.assertTrue(ok, reason)

    def test_an_observation_not_exported_is_absent(self):
        seen = seen_with()
        del seen.exports["rotate.status"]
        with self.assertRaises(Absent):
            checks.judge_escape(seen)


if __name__ == "__main__":
    unittest.main()
