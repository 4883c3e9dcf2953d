"""A boot resumed from its saved state, on the emulated machine itself: a small system
(the device's kernel, busybox) that stops where a root of its own would, at the guest's
side of the resume (records.RESUME_POINT, as the Debian boots run it), then shows its
clock and the words on its data disk. Its first run saves its state and a second run
resumes from the same one; each sees its own disk (the saved system had read the first
run's), and the clock the host gave it, not the one it was saved with; a saved state
qemu refuses is made again by the next run.

    GIKEY_DEVICE_CACHE=.cache/device python3 -m unittest resume_test     (from device/)
"""
import lzma
import os
import subprocess
import tempfile
import time
import unittest

from devicecheck import qemu, records, resume, runner
from devicecheck.records import Boot, Disk

CACHE = os.environ.get("GIKEY_DEVICE_CACHE", "")
# The time the system is saved with: long before any run.
SAVED_CLOCK = 1000000000

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
insmod /virtio_blk.ko
date -s @{saved} >/dev/null
udevadm() {{ :; }}
for block in /sys/block/vd*; do
  [ "$(cat "$block/serial")" = data ] && data=/dev/${{block##*/}}
done
# Read before the save, and held open past it: only dropping it reads the run's own.
exec 3<"$data"
grep -a -o -m 1 'words-[a-z]*' "$data" >/dev/null
{point}
echo "clock $(date +%s)"
echo "data $(grep -a -o -m 1 'words-[a-z]*' "$data")"
echo DEVICE-END
poweroff -f
"""


def machine(work):
    """The small system's initramfs (busybox, virtio_blk, the init above) in WORK."""
    kernel_root = os.path.join(CACHE, "kernel", "root")
    with open(os.path.join(CACHE, "kernel", "version")) as f:
        version = f.read().strip()
    initrd = os.path.join(work, "initrd")
    for folder in ("bin", "dev", "proc", "sys"):
        os.makedirs(os.path.join(initrd, folder))
    subprocess.run(["cp", os.path.join(CACHE, "busybox", "bin", "busybox"),
                    os.path.join(initrd, "bin")], check=True)
    module = os.path.join(kernel_root, "lib", "modules", version, "kernel", "drivers", "block",
                          "virtio_blk.ko.xz")
    with open(module, "rb") as f, open(os.path.join(initrd, "virtio_blk.ko"), "wb") as out:
        out.write(lzma.decompress(f.read()))
    with open(os.path.join(initrd, "init"), "w") as f:
        f.write(INIT.format(saved=SAVED_CLOCK, point=records.RESUME_POINT))
    os.chmod(os.path.join(initrd, "init"), 0o755)
    cpio = subprocess.run(f"cd {initrd} && find . | cpio -o -H newc --quiet",
                          shell=True, check=True, capture_output=True).stdout
    root = os.path.join(work, "root")
    os.makedirs(root)
    with open(os.path.join(root, "initrd.gz"), "wb") as f:
        f.write(cpio)
    with open(os.path.join(root, "rootfs.ext4"), "wb") as f:
        f.truncate(1 << 20)
    os.symlink(os.path.join(CACHE, "kernel", "vmlinuz"), os.path.join(root, "vmlinuz"))
    drive = "file={work}/root/rootfs.ext4,format=raw,if=none,id=root,snapshot=on"
    return Boot("small", kernel="{work}/root/vmlinuz", initrd="{work}/root/initrd.gz",
                base_modules=False, resume_root="{work}/root", watchdog_s=300,
                qemu=("-drive", drive, "-device", "virtio-blk-pci,drive=root,serial=root"),
                disks=(Disk("data", 4, "ext4", "{work}/words"),))


def run(boot, places, words):
    """One run with WORDS on the data disk: its console's lines and the time it was sent."""
    os.makedirs(os.path.join(places.work, "words"), exist_ok=True)
    with open(os.path.join(places.work, "words", "words.txt"), "w") as f:
        f.write(f"words-{words}\n")
    sent = int(time.time())
    status, _ = runner.run_once(boot, "test", places)
    with open(os.path.join(places.work, "console-small.log"), errors="replace") as f:
        return status, f.read().replace("\r", "").splitlines(), sent


def said(lines, key):
    return [line.split(" ", 1)[1] for line in lines if line.startswith(key + " ")]


@unittest.skipUnless(CACHE and os.path.exists(os.path.join(CACHE, "kernel", "vmlinuz")),
                     "no device kernel cache (GIKEY_DEVICE_CACHE; device/fetch.sh makes it)")
class Resumed(unittest.TestCase):
    def test_a_saved_system_resumes_with_each_runs_disks_and_the_hosts_clock(self):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as sockets:
            boot = machine(work)
            places = qemu.Places(work=work, top=work, sockets=sockets)
            saved_folder = os.path.join(work, "root", "resume")

            status, lines, sent = run(boot, places, "first")
            self.assertEqual(status, 0, lines)
            [saved] = os.listdir(saved_folder)
            self.assertEqual(sorted(os.listdir(os.path.join(saved_folder, saved))),
                             ["console.txt", "root.qcow2", "state"])
            state = os.stat(os.path.join(saved_folder, saved, "state"))
            self.assertIn(records.READY_TO_RESUME, lines)
            self.assertEqual(said(lines, "data"), ["words-first"])
            self.assertGreaterEqual(int(said(lines, "clock")[0]), sent)

            status, lines, sent = run(boot, places, "second")
            self.assertEqual(status, 0, lines)
            self.assertEqual(os.listdir(saved_folder), [saved])
            again = os.stat(os.path.join(saved_folder, saved, "state"))
            self.assertEqual((again.st_ino, again.st_mtime_ns), (state.st_ino, state.st_mtime_ns))
            self.assertEqual(said(lines, "data"), ["words-second"])
            self.assertGreaterEqual(int(said(lines, "clock")[0]), sent)
            self.assertFalse(os.path.exists(resume.run_overlay(boot, places)))

            # A state qemu refuses fails its run, and is saved again by the next.
            with open(os.path.join(saved_folder, saved, "state"), "r+b") as f:
                f.truncate(4096)
            status, lines, sent = run(boot, places, "third")
            self.assertNotIn("DEVICE-END", lines)
            self.assertEqual(os.listdir(saved_folder), [])
            status, lines, sent = run(boot, places, "fourth")
            self.assertEqual(status, 0, lines)
            self.assertEqual(os.listdir(saved_folder), [saved])
            self.assertEqual(said(lines, "data"), ["words-fourth"])


if __name__ == "__main__":
    unittest.main()
