#!/usr/bin/python3
"""Judging the key store under fire and the update across a power cut.

The keystress boot (guest/scenarios/keystress.sh) exports the figures probe_keystress
printed for each phase, one "keystress PHASE name value ..." line, and the probe's exit
status. The powercut boot (guest/scenarios/powercut.sh) exports the digest of the payload
its update script wrote, the commands the screen ran through the shell and the screen's
lines; the payload itself is read back from the boot's "update" disk image here, as the
next boot would find it. The checks in device/checks.py call the judging functions here
with a boot's Observed record.

    fault_checks.py WORK
        prints, for a finished run in WORK, the figures of the keystress boot and what was
        read back from the powercut boot's disk
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20
PAYLOAD_PATH = "/payload.bin"

# --- The key store under fire -----------------------------------------------------------


def keystress_figures(seen, phase):
    """The probe's status and its figures line for PHASE as a dict of numbers (None when
    it printed none)."""
    status = seen.text(f"keystress-{phase}.status").strip()
    for line in seen.lines(f"keystress-{phase}"):
        words = line.split()
        if words[:2] == ["keystress", phase] and len(words) % 2 == 0:
            try:
                return status, {k: float(v) for k, v in zip(words[2::2], words[3::2])}
            except ValueError:
                break
    return status, None


def count(figures, name):
    return int(figures.get(name, -1))


def judge_keystress_contend(seen):
    """Writers, a reader and a killer of lock holders: nothing lost, no slot out of order
    or with another writer's tag, one recovery for every holder killed, no hang."""
    status, got = keystress_figures(seen, "contend")
    if got is None:
        return False, f"no figures from the probe (status {status})"
    faults = [f"{name} {count(got, name)}"
              for name in ("lost", "backwards", "bad_tag", "errors", "died", "hangs", "stray")
              if count(got, name) != 0]
    if status != "0" or faults:
        return False, f"status {status}" + "".join(f", {f}" for f in faults)
    kills, recoveries = count(got, "kills"), count(got, "recoveries")
    detail = f"kills {kills}, recoveries {recoveries}, {count(got, 'ops')} operations"
    if count(got, "ops") < 1 or kills < 1:
        return False, "no lock holder was killed: " + detail
    # A process killed right after making the mutex consistent has printed the first
    # recovery line but not the second.
    if recoveries != kills or count(got, "consistent") > recoveries:
        return False, detail + f", consistent lines {count(got, 'consistent')}"
    return True, detail


def judge_keystress_creators(seen):
    """keyshm killed around its creation of the segment: every segment left with a blank
    mutex repaired by the attachers, which all finish well under the watchdog, and the
    mutex robust and process-shared after every round. At least one creator must have
    died in its window, or the repair was never tried."""
    status, got = keystress_figures(seen, "creators")
    if got is None:
        return False, f"no figures from the probe (status {status})"
    detail = ", ".join(f"{name} {count(got, name)}" for name in
                       ("rounds", "killed", "blank", "repaired", "hangs", "failed", "bad_mutex",
                        "stray"))
    ok = (status == "0" and count(got, "repaired") == count(got, "blank") and
          all(count(got, name) == 0 for name in ("hangs", "failed", "bad_mutex", "stray")))
    if ok and count(got, "blank") < 1:
        return False, "no creator was killed in its window: " + detail
    return ok, detail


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


def text(lines):
    return ("\n".join(lines) + "\n").encode()


CONTEND = ("keystress contend seconds 10.0 writers 8 ops 2600000 sets 2340000 gets 260000 "
           "ops_per_s 260000 kills 40 recoveries 40 consistent 40 stopped_free 500 "
           "longest_wait_ms 20.5 lost 0 backwards 0 bad_tag 0 errors 0 died 0 hangs 0 stray 0")
CREATORS = ("keystress creators seconds 10.1 rounds 22 killed 17 absent 5 blank 11 ready 6 "
            "repaired 11 hangs 0 failed 0 bad_mutex 0 recoveries 0 stray 0 "
            "creation_us 45000 seed 1")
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


def canned(boot, folder, payload=b"\x5a" * (2 * MIB)):
    """(exports, disks) of a device that behaved, for the keystress and powercut boots;
    the powercut boot's disk image is made in FOLDER."""
    if boot == "keystress":
        return {"keystress-contend": text([CONTEND]), "keystress-contend.status": b"0\n",
                "keystress-creators": text([CREATORS]),
                "keystress-creators.status": b"0\n"}, {}
    if boot == "powercut":
        digest = hashlib.sha256(payload).hexdigest().encode() + b"\n"
        return ({"powercut-payload.sha256": digest, "powercut-commands": text(COMMANDS),
                 "powercut-fwupdate.log": text(FW_LOG)},
                {"update": ext4_image(folder, {"payload.bin": payload})})
    return {}, {}


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import checks
    work = sys.argv[1]
    for boot in checks.BOOTS:
        if boot.name not in ("keystress", "powercut"):
            continue
        seen = checks.observe(work, boot)
        for phase in ("contend", "creators"):
            if f"keystress-{phase}" in seen.exports:
                print(f"{boot.name}: {' '.join(seen.lines(f'keystress-{phase}'))}")
        if "update" in seen.disks and os.path.exists(seen.disks["update"]):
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
