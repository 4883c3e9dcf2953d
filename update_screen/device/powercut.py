#!/usr/bin/python3
"""Judging the update across a power cut.

The powercut boot (guest/powercut.sh) exports the digest of the payload its update script
wrote, the commands the screen ran through the shell and the screen's lines; the payload
itself is read back from the boot's "update" disk image here, as the next boot would find
it. The checks in checks.py beside it call the judging functions here with a boot's
Observed record.

    powercut.py WORK
        prints, for a finished run in WORK, what was read back from the powercut boot's disk
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20
PAYLOAD_PATH = "/payload.bin"

# --- The update across a power cut --------------------------------------------------------


def read_back(image, path):
    """(e2fsck status, bytes or None): the file at PATH of an ext4 image as the next boot
    would find it, the journal replayed first (on a copy; debugfs alone reads the file
    system without its journal)."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "disk.img")
        shutil.copyfile(image, copy)
        fsck = subprocess.run(["/sbin/e2fsck", "-fy", copy], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        out = os.path.join(scratch, "file")
        subprocess.run(["/sbin/debugfs", "-R", f"dump {path} {out}", copy],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(out):
            return fsck.returncode, None
        with open(out, "rb") as f:
            return fsck.returncode, f.read()


def zero_mib(data):
    """How many of the file's MiB are all zero bytes (what a journal replay leaves where
    the data never reached the disk)."""
    return sum(1 for at in range(0, len(data), MIB) if not data[at:at + MIB].strip(b"\0"))


def judge_powercut_payload(seen):
    """After the power cut at the screen's own poweroff, the payload is on the disk whole."""
    want = seen.text("powercut-payload.sha256").strip()
    if "powercut-commands" not in seen.exports:
        return False, "the power was not cut at the screen's poweroff"
    image = seen.disks.get("update")
    if not image or not os.path.exists(image):
        return False, "no update disk image"
    fsck, data = read_back(image, PAYLOAD_PATH)
    if data is None:
        return False, f"{PAYLOAD_PATH} absent after the power cut (e2fsck status {fsck})"
    same = hashlib.sha256(data).hexdigest() == want
    return same, (f"{len(data)} bytes, {zero_mib(data)} MiB of zeros, "
                  f"{'the payload' if same else 'not the payload'} (e2fsck status {fsck})")


def judge_powercut_order(seen):
    """The screen printed "done", ran "sync", then "poweroff", which cut the power."""
    commands = seen.lines("powercut-commands")
    done = "done" in seen.lines("powercut-fwupdate.log")
    ok = done and commands[-2:] == ["sync", "poweroff"]
    return ok, f"commands: {'; '.join(commands)}; done line {'seen' if done else 'missing'}"


# --- Canned observations of a device that behaved (for the judge's tests) -----------------


COMMANDS = ["rm /tmp/fwupdate_progress", "rm /tmp/fwupdate_done", "./update_spi_bin.sh&",
            "sync", "poweroff"]
FW_LOG = ["0x1234:640x480@3chn", "0xab:640x480@3chn", "0xcd:240x32@3chn", "done"]


def ext4_image(folder, files):
    """An ext4 image made from FILES (name -> bytes), as mkfs.ext4 lays them out."""
    tree = os.path.join(folder, "tree")
    os.makedirs(tree, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    image = os.path.join(folder, "update.img")
    with open(image, "wb") as f:
        f.truncate(24 * MIB)
    subprocess.run(["/sbin/mkfs.ext4", "-q", "-F", "-d", tree, image], check=True)
    return image


def canned(folder, payload=b"\x5a" * (2 * MIB)):
    """(exports, disks) of the powercut boot of a device that behaved; its disk image is
    made in FOLDER."""
    from devicecheck.judging import text
    digest = hashlib.sha256(payload).hexdigest().encode() + b"\n"
    return ({"powercut-payload.sha256": digest, "powercut-commands": text(COMMANDS),
             "powercut-fwupdate.log": text(FW_LOG)},
            {"update": ext4_image(folder, {"payload.bin": payload})})


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    from devicecheck import observe, registry
    work = sys.argv[1]
    # The boots with an "update" disk, as this folder's checks declare them.
    for boot in registry.load([here]).boots:
        if "update" not in [d.name for d in boot.disks]:
            continue
        seen = observe.observe(work, boot)
        if os.path.exists(seen.disks["update"]):
            fsck, data = read_back(seen.disks["update"], PAYLOAD_PATH)
            want = seen.text("powercut-payload.sha256").strip() if \
                "powercut-payload.sha256" in seen.exports else "?"
            found = "absent" if data is None else (
                f"{len(data)} bytes, {zero_mib(data)} MiB of zeros, sha256 "
                f"{'matches' if hashlib.sha256(data).hexdigest() == want else 'differs'}")
            cut = ("at the screen's poweroff" if "powercut-commands" in seen.exports
                   else "missing")
            print(f"{boot.name}: power cut {cut}; {PAYLOAD_PATH}: {found} (e2fsck status {fsck})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
