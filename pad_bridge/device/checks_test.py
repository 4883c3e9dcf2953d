"""pad_bridge's pseudo-terminal checks on canned observations: the events expected come
from the same table the guest sends its bursts from, and each fault fails its check."""
import unittest

from devicecheck.observe import Absent, canned as seen_from

from . import canned, checks

JUDGES = {c.name: c.judge for c in checks.CHECKS if set(c.boots) <= set(checks.PTY)}


def seen_with(**replaced):
    exports, _, _ = canned.canned("checks", None)
    exports.update(replaced)
    return seen_from("checks", exports)


class BurstTable(unittest.TestCase):
    def test_the_table_gives_each_value_with_its_report(self):
        table = [(b"\xff\x00\x00\xfe\x93\xee", [(0, 255)]), (b"\x00", []),
                 (b"\xff", [(0, -1), (1, 7)])]
        self.assertEqual(checks.expected_events(table),
                         ["event 3 0 255", "event 0 0 0", "event 3 0 -1", "event 0 0 0",
                          "event 3 1 7", "event 0 0 0"])

    def test_the_first_burst_comes_before_any_frame(self):
        # Nothing is decoded before the first frame: the first burst holds no header.
        first, events = checks.burst_table()[0]
        self.assertNotIn(0xFF, first)
        self.assertEqual(events, [])


class Judges(unittest.TestCase):
    def test_a_device_that_behaved_passes(self):
        for name, judge in JUDGES.items():
            with self.subTest(check=name):
                ok, reason = judge(seen_with())
                self.assertTrue(ok, reason)

    def test_each_fault_fails_its_own_check(self):
        for check, export, data in [f for f in canned.FAULTS if f[0] in JUDGES]:
            with self.subTest(check=check):
                failing = {n for n, j in JUDGES.items() if not j(seen_with(**{export: data}))[0]}
                self.assertEqual(failing, {check})

    def test_an_event_out_of_order_is_named_by_its_line(self):
        lines = list(canned.EVDEV)
        at = lines.index("event 3 1 -255")
        lines[at - 2], lines[at] = lines[at], lines[at - 2]
        ok, reason = checks.judge_events(seen_with(**{"evdev.log": canned.text(lines)}))
        self.assertFalse(ok)
        self.assertIn("differ at line 3", reason)

    def test_no_reader_log_is_absent(self):
        seen = seen_with()
        del seen.exports["evdev.log"]
        with self.assertRaises(Absent):
            checks.judge_events(seen)


if __name__ == "__main__":
    unittest.main()
