#!/usr/bin/python3
"""keyshm's device checks on canned observations: a device that behaved passes; each
fault fails its own check; the recovery lines are matched from messages.txt, the same
file the stress probes are built with."""
import unittest

from devicecheck.judging import text
from devicecheck.observe import Absent, canned as seen_from

from . import canned, checks

JUDGES = {c.name: (c.boots[0], c.judge) for c in checks.CHECKS}


def seen_with(boot, **replaced):
    exports, _, _ = canned.canned(boot, None)
    exports.update(replaced)
    return seen_from(boot, exports)


def with_figure(line, name, value):
    words = line.split()
    words[words.index(name) + 1] = str(value)
    return " ".join(words)


def failing(boot, **replaced):
    return {n for n, (b, judge) in JUDGES.items() if b == boot and
            not judge(seen_with(boot, **replaced))[0]}


class Messages(unittest.TestCase):
    def test_the_recovery_lines_name_their_caller(self):
        self.assertEqual(checks.message("owner_dead", caller="GetKeyShm"),
                         "[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD")
        self.assertEqual(checks.message("consistent", caller="SetKeyShm"),
                         "[SetKeyShm]: pthread_mutex_consistent() returned 0")

    def test_the_tool_lines_fill_every_placeholder(self):
        self.assertEqual(checks.message("set", key=11, old=0, value=-5), "key 11 value 0 => -5")
        self.assertEqual(checks.message("get", key=0, value=11), "key 0 value 11")


class Checks(unittest.TestCase):
    def test_a_device_that_behaved_passes(self):
        for name, (boot, judge) in JUDGES.items():
            with self.subTest(check=name):
                ok, reason = judge(seen_with(boot))
                self.assertTrue(ok, reason)

    def test_each_fault_fails_its_own_check(self):
        for check, export, data in canned.FAULTS:
            with self.subTest(check=check):
                self.assertEqual(failing(JUDGES[check][0], **{export: data}), {check})

    def test_a_suite_that_failed_or_is_not_in_the_image_fails(self):
        self.assertEqual(failing("checks", **{f"{canned.SUITE}.status": b"1\n"}), {"keyshm.tests"})
        ok, reason = checks.judge_suites(seen_with("checks", **{"keyshm-suites": b""}))
        self.assertFalse(ok)
        self.assertIn("no keyshm test suite", reason)


class KeyStress(unittest.TestCase):
    def judge(self, phase, line=None, status=b"0\n"):
        replaced = {f"keystress-{phase}.status": status}
        if line is not None:
            replaced[f"keystress-{phase}"] = text([line])
        judge = {"contend": checks.judge_contention, "creators": checks.judge_creators}[phase]
        return judge(seen_with("keystress", **replaced))

    def test_each_fault_under_contention_fails(self):
        line = canned.CONTEND
        cases = [
            ("a write lost", with_figure(line, "lost", 1)),
            ("a slot moved back", with_figure(line, "backwards", 2)),
            ("another writer's tag", with_figure(line, "bad_tag", 1)),
            ("an operation failed", with_figure(line, "errors", 3)),
            ("a slot unreadable at the end", with_figure(line, "unreadable", 1)),
            ("a refusal that did not say it timed out", with_figure(line, "refused", 1)),
            ("a time-out line without its refusal", with_figure(line, "timed_out", 1)),
            ("refusals not counted", line.replace(" refused 0", "")),
            ("a child died by itself", with_figure(line, "died", 1)),
            ("a hang", with_figure(line, "hangs", 1)),
            ("a line of its own", with_figure(line, "stray", 1)),
            ("a recovery missing", with_figure(line, "recoveries", 39)),
            ("a recovery too many", with_figure(line, "recoveries", 41)),
            ("consistent lines beyond recoveries", with_figure(line, "consistent", 41)),
            ("nobody killed", with_figure(with_figure(with_figure(line, "kills", 0),
                                                      "recoveries", 0), "consistent", 0)),
            ("no figures", "keystress contend seconds"),
            ("a figure not a number", with_figure(line, "ops", "x")),
        ]
        for what, case in cases:
            with self.subTest(what=what):
                self.assertFalse(self.judge("contend", case)[0])
        self.assertFalse(self.judge("contend", status=b"137\n")[0])

    def test_operations_not_had_in_time_are_counted_not_judged(self):
        line = with_figure(with_figure(canned.CONTEND, "refused", 3), "timed_out", 3)
        ok, reason = self.judge("contend", line)
        self.assertTrue(ok, reason)
        self.assertIn("3 not had in time", reason)

    def test_one_consistent_line_short_is_a_kill_between_the_two_lines(self):
        ok, reason = self.judge("contend", with_figure(canned.CONTEND, "consistent", 39))
        self.assertTrue(ok, reason)

    def test_each_fault_of_the_creators_fails(self):
        line = canned.CREATORS
        cases = [
            ("a blank segment left", with_figure(line, "repaired", 10)),
            ("an attacher hung", with_figure(line, "hangs", 1)),
            ("an attacher failed", with_figure(line, "failed", 1)),
            ("a mutex not robust and shared", with_figure(line, "bad_mutex", 1)),
            ("a line of its own", with_figure(line, "stray", 2)),
            ("no round", with_figure(with_figure(line, "rounds", 0), "blank", 0)),
            ("no creator killed in its window", with_figure(with_figure(line, "blank", 0),
                                                             "repaired", 0)),
            ("rounds left out not counted", line.replace(" gave_up 0", "")),
        ]
        for what, case in cases:
            with self.subTest(what=what):
                self.assertFalse(self.judge("creators", case)[0])
        self.assertFalse(self.judge("creators", status=b"1\n")[0])

    def test_rounds_left_out_are_counted_not_judged(self):
        ok, reason = self.judge("creators", with_figure(canned.CREATORS, "gave_up", 4))
        self.assertTrue(ok, reason)
        self.assertIn("gave_up 4", reason)

    def test_an_absent_export_is_reported_by_name(self):
        seen = seen_with("keystress")
        del seen.exports["keystress-creators"]
        with self.assertRaises(Absent):
            checks.judge_creators(seen)


if __name__ == "__main__":
    unittest.main()
