#!/usr/bin/python3
"""The judges of the key store under fire and of the update across a power cut, on canned
observations: a device that behaved passes; each fault fails its own check; the payload
is read back from a real ext4 image, the journal replayed first."""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402
import fault_checks  # noqa: E402

MIB = fault_checks.MIB


def seen_from(boot, exports, disks=None):
    seen = checks.Observed(boot=boot, reached_end=True, seconds=30)
    seen.exports = {name: (data, {}) for name, data in exports.items()}
    seen.disks = dict(disks or {})
    return seen


def with_figure(line, name, value):
    words = line.split()
    words[words.index(name) + 1] = str(value)
    return " ".join(words)


class KeyStress(unittest.TestCase):
    def setUp(self):
        self.exports, _ = fault_checks.canned("keystress", None)

    def judge(self, phase, line=None, status=b"0\n"):
        exports = dict(self.exports)
        if line is not None:
            exports[f"keystress-{phase}"] = fault_checks.text([line])
        exports[f"keystress-{phase}.status"] = status
        judge = {"contend": fault_checks.judge_keystress_contend,
                 "creators": fault_checks.judge_keystress_creators}[phase]
        return judge(seen_from("keystress", exports))

    def test_a_device_that_behaved_passes(self):
        for phase in ("contend", "creators"):
            with self.subTest(phase=phase):
                ok, reason = self.judge(phase)
                self.assertTrue(ok, reason)

    def test_each_fault_under_contention_fails(self):
        line = fault_checks.CONTEND
        cases = [
            ("a write lost", with_figure(line, "lost", 1)),
            ("a slot moved back", with_figure(line, "backwards", 2)),
            ("another writer's tag", with_figure(line, "bad_tag", 1)),
            ("an operation failed", with_figure(line, "errors", 3)),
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

    def test_one_consistent_line_short_is_a_kill_between_the_two_lines(self):
        ok, reason = self.judge("contend", with_figure(fault_checks.CONTEND, "consistent", 39))
        self.assertTrue(ok, reason)

    def test_each_fault_of_the_creators_fails(self):
        line = fault_checks.CREATORS
        cases = [
            ("a blank segment left", with_figure(line, "repaired", 10)),
            ("an attacher hung", with_figure(line, "hangs", 1)),
            ("an attacher failed", with_figure(line, "failed", 1)),
            ("a mutex not robust and shared", with_figure(line, "bad_mutex", 1)),
            ("a line of its own", with_figure(line, "stray", 2)),
            ("no round", with_figure(with_figure(line, "rounds", 0), "blank", 0)),
            ("no creator killed in its window", with_figure(with_figure(line, "blank", 0),
                                                             "repaired", 0)),
        ]
        for what, case in cases:
            with self.subTest(what=what):
                self.assertFalse(self.judge("creators", case)[0])
        self.assertFalse(self.judge("creators", status=b"1\n")[0])

    def test_an_absent_export_is_reported_by_name(self):
        exports = dict(self.exports)
        del exports["keystress-creators"]
        with self.assertRaises(checks.Absent):
            fault_checks.judge_keystress_creators(seen_from("keystress", exports))


class PowerCut(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.payload = os.urandom(3 * MIB)
        self.exports, self.disks = fault_checks.canned("powercut", self.folder.name, self.payload)

    def tearDown(self):
        self.folder.cleanup()

    def judge_payload(self, exports=None, disks=None):
        return fault_checks.judge_powercut_payload(
            seen_from("powercut", exports or self.exports, disks or self.disks))

    def image_with(self, files):
        folder = os.path.join(self.folder.name, "other")
        os.makedirs(folder)
        return {"update": fault_checks.ext4_image(folder, files)}

    def test_the_payload_on_the_disk_passes(self):
        ok, reason = self.judge_payload()
        self.assertTrue(ok, reason)
        self.assertIn(f"{len(self.payload)} bytes, 0 MiB of zeros", reason)

    def test_an_absent_payload_fails(self):
        ok, reason = self.judge_payload(disks=self.image_with({"other.bin": b"x"}))
        self.assertFalse(ok)
        self.assertIn("absent", reason)

    def test_a_payload_with_zeros_where_data_never_arrived_fails(self):
        holed = self.payload[:MIB] + bytes(2 * MIB)
        ok, reason = self.judge_payload(disks=self.image_with({"payload.bin": holed}))
        self.assertFalse(ok)
        self.assertIn("2 MiB of zeros", reason)

    def test_no_power_cut_fails(self):
        exports = dict(self.exports)
        del exports["powercut-commands"]
        self.assertFalse(self.judge_payload(exports=exports)[0])

    def test_a_file_synced_on_a_mounted_file_system_is_read_back(self):
        # The payload written and synced, the image taken while still mounted, as a power
        # cut leaves it: its journal marked for recovery, replayed on the copy first.
        if os.geteuid() != 0:
            self.skipTest("mounting an image needs root")
        image = self.image_with({})["update"]
        source = os.path.join(self.folder.name, "payload")
        with open(source, "wb") as f:
            f.write(self.payload)
        cut = os.path.join(self.folder.name, "cut.img")
        mount = os.path.join(self.folder.name, "mnt")
        os.makedirs(mount)
        script = (f"mount -o loop {image} {mount} || exit 77; cp {source} {mount}/payload.bin; "
                  f"sync; cp {image} {cut}; umount {mount}")
        done = subprocess.run(["unshare", "--mount", "sh", "-c", script],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode == 77:
            self.skipTest("cannot loop-mount here")
        self.assertEqual(done.returncode, 0)
        _, data = fault_checks.read_back(cut, fault_checks.PAYLOAD_PATH)
        self.assertIsNotNone(data)
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(self.payload).hexdigest())

    def test_sync_then_poweroff_with_done_passes_and_anything_else_fails(self):
        cases = [
            (fault_checks.COMMANDS, ["done"], True),
            ([c for c in fault_checks.COMMANDS if c != "sync"], ["done"], False),
            (fault_checks.COMMANDS[:3] + ["poweroff", "sync"], ["done"], False),
            (fault_checks.COMMANDS, ["0x1:640x480@3chn"], False),
        ]
        for commands, log, want in cases:
            with self.subTest(commands=commands, log=log):
                exports = dict(self.exports)
                exports["powercut-commands"] = fault_checks.text(commands)
                exports["powercut-fwupdate.log"] = fault_checks.text(log)
                ok, _ = fault_checks.judge_powercut_order(seen_from("powercut", exports))
                self.assertEqual(ok, want)


if __name__ == "__main__":
    unittest.main()
