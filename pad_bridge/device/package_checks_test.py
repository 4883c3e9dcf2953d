#!/usr/bin/python3
"""The package boot's judges on canned observations: a device on which the package
installed, enabled its unit in its devices' wants, waited for uinput without a word, came
back after SIGKILL and after six deaths in a row, stayed down while disabled and was
started by its devices once enabled again, passed every frame of the controller
simulator's real schedule to uinput-gikey and left nothing after its purge passes every
judge; each fault fails its own check only, and a missing observation is named."""
import unittest

from devicecheck.observe import Absent

from . import package_checks
from .package_fixtures import (CLOSING, JUDGES, RECORD, RELEASES, SENT, companion_log, evdev,
                               failing, faults, package, seen_with)


def failing_or_absent(seen):
    """The judges that fail on SEEN or find an observation missing."""
    names = set()
    for suffix, judge in JUDGES.items():
        try:
            ok = judge(seen)[0]
        except Absent:
            ok = False
        if not ok:
            names.add(suffix)
    return names


class Judges(unittest.TestCase):
    def test_a_device_that_behaved_passes_every_judge(self):
        for release in RELEASES:
            for suffix, judge in JUDGES.items():
                with self.subTest(release=release, check=suffix):
                    ok, reason = judge(seen_with(release=release))
                    self.assertTrue(ok, reason)

    def test_each_release_is_judged_on_its_own_exports(self):
        # Debian 12's observations do not stand in for Debian 11's boot.
        seen = seen_with(release="11")
        seen.exports = {k.replace("deb11-", "deb12-"): v for k, v in seen.exports.items()}
        for suffix, judge in JUDGES.items():
            with self.subTest(check=suffix), self.assertRaises(Absent):
                judge(seen)

    def test_what_systemd_and_dpkg_may_also_say_of_a_package_gone_passes(self):
        gone = "Failed to get unit file state for pad_bridge.service: No such file or directory"
        for changed in ({"removed-state": "", "removed-enabled": gone},
                        {"purged-package-state": "not-installed"},
                        {"purged-package-state": "unknown ok not-installed"}):
            with self.subTest(changed=changed):
                self.assertEqual(failing(seen_with(package(changed))), set())

    def test_frames_lost_here_and_there_pass(self):
        # No share or timing criterion: every third frame before the last phase unreported.
        skip = set(range(0, len(SENT) - len(CLOSING), 3))
        ok, reason = package_checks.judge_frames_reach_uinput(seen_with(evdev(skip)))
        self.assertTrue(ok, reason)

    def test_each_fault_fails_its_own_check_and_shows_why(self):
        for release in RELEASES:
            for suffix, exports, shown in faults(release):
                with self.subTest(release=release, check=suffix, shown=shown):
                    seen = seen_with(exports, release=release)
                    self.assertEqual(failing(seen), {suffix})
                    self.assertIn(shown, JUDGES[suffix](seen)[1])

    def test_no_record_or_a_schedule_not_sent_fails_the_frames_only(self):
        unanswered = dict(RECORD, status="the device never wrote its start line", phases=[])
        for log, shown in (("", "no record"), (companion_log(record=unanswered), "never wrote")):
            with self.subTest(shown=shown):
                seen = seen_with(log=log)
                self.assertEqual(failing(seen), {"package-frames-reach-uinput"})
                self.assertIn(shown, package_checks.judge_frames_reach_uinput(seen)[1])

    def test_no_summary_of_autopkgtest_fails_that_check_only(self):
        seen = seen_with()
        del seen.exports["deb11-autopkgtest-summary.txt"]
        self.assertEqual(failing_or_absent(seen), {"package-autopkgtest"})

    def test_a_missing_observation_is_absent_and_named(self):
        seen = seen_with(package(dropped=("restarts",)))
        with self.assertRaises(Absent) as raised:
            package_checks.judge_restart_after_kill(seen)
        self.assertIn("no restarts in deb11-package.txt", str(raised.exception))
        for suffix, judge in JUDGES.items():
            if suffix != "package-restart-after-kill":
                self.assertTrue(judge(seen)[0], suffix)
        del seen.exports["deb11-package.txt"]
        for suffix, judge in JUDGES.items():
            with self.subTest(check=suffix), self.assertRaises(Absent):
                judge(seen)


if __name__ == "__main__":
    unittest.main()
