#!/usr/bin/python3
"""The judges of the update across a power cut, on canned observations: a device that
behaved passes; each fault fails its own check; the payload is read back from a real ext4
image, the journal replayed first."""
import hashlib
import os
import subprocess
import tempfile
import unittest

from devicecheck.judging import text
from devicecheck.observe import canned as seen_from

from . import powercut

MIB = powercut.MIB


class PowerCut(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.payload = os.urandom(3 * MIB)
        self.exports, self.disks = powercut.canned(self.folder.name, self.payload)

    def tearDown(self):
        self.folder.cleanup()

    def judge_payload(self, exports=None, disks=None):
        return powercut.judge_powercut_payload(
            seen_from("powercut", exports or self.exports, disks or self.disks))

    def image_with(self, files):
        folder = os.path.join(self.folder.name, "other")
        os.makedirs(folder)
        return {"update": powercut.ext4_image(folder, files)}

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
        _, data = powercut.read_back(cut, powercut.PAYLOAD_PATH)
        self.assertIsNotNone(data)
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(self.payload).hexdigest())

    def test_sync_then_poweroff_with_done_passes_and_anything_else_fails(self):
        cases = [
            (powercut.COMMANDS, ["done"], True),
            ([c for c in powercut.COMMANDS if c != "sync"], ["done"], False),
            (powercut.COMMANDS[:3] + ["poweroff", "sync"], ["done"], False),
            (powercut.COMMANDS, ["0x1:640x480@3chn"], False),
        ]
        for commands, log, want in cases:
            with self.subTest(commands=commands, log=log):
                exports = dict(self.exports)
                exports["powercut-commands"] = text(commands)
                exports["powercut-fwupdate.log"] = text(log)
                ok, _ = powercut.judge_powercut_order(seen_from("powercut", exports))
                self.assertEqual(ok, want)


if __name__ == "__main__":
    unittest.main()
