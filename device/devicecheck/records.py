"""The records boots and checks are declared with."""
import os
from dataclasses import dataclass
from typing import Callable

# The watchdog of a boot that sets none. A watchdog only ends a boot that hangs: it is set
# far past what a boot takes on a busy host (two test runs sharing two cores took five
# times a quiet run), so that no host's speed decides a check.
DEFAULT_WATCHDOG_S = 900
# The longest a boot's preparation may take.
PREPARE_S = 900


@dataclass(frozen=True)
class Disk:
    """An extra virtio disk: BOOT-NAME.img in the run folder, found by the guest through
    its serial number NAME (/sys/block/vd*/serial). fs "ext4" makes a file system labelled
    NAME on it, holding the folder CONTENTS (a text field) when one is given."""
    name: str
    mib: int
    fs: str = "raw"
    contents: str = ""


@dataclass(frozen=True)
class Boot:
    """One boot of the image (or of a root of its own: own_root_boot). Text fields may use
    {work} (the run folder), {top} (the source tree), {build} (the build tree) and {boot}
    (this boot's name); the qemu arguments may name {qemu_log}, the file in the run folder
    that the judges read back as qemu's log (-D). A scenario is "FOLDER/NAME": the guest
    runs /checks/FOLDER/NAME.sh (FOLDER is the program folder whose device/guest/ holds it)
    and, when the device powers off, NAME.poweroff.sh beside it if there is one."""
    name: str
    scenarios: tuple = ()  # run in this order
    mode: str = "test"  # "test" or "demo": the harness mode it belongs to
    smp: int = 1
    memory_mib: int = 512
    console: str = "ttyAMA0"  # or "hvc0": the console on virtio-console
    qemu: tuple = ()  # extra qemu arguments
    append: tuple = ()  # extra kernel command line words (gikey.KEY=VALUE for the guest)
    disks: tuple = ()  # Disk records
    companion: tuple = ()  # host command started beside qemu; its log is collected
    modules: tuple = ()  # extra kernel modules ("name [options]"), with their dependencies
    watchdog_s: int = 0  # 0: GIKEY_DEVICE_WATCHDOG or DEFAULT_WATCHDOG_S
    # False: of the base modules only virtio_blk (the disks): no framebuffer, no input
    # devices. A boot of several cores then runs at full speed from its start; once the
    # input and display drivers are loaded it runs several times slower for half a minute.
    base_modules: bool = True
    # Modules loaded without the options the image gives them (the framebuffer's extra
    # page, say): such a boot is not judged on the standard framebuffer.
    plain_modules: tuple = ()
    # Another system than the image: its kernel and initramfs (text fields; empty: the
    # image's), as own_root_boot() sets them.
    kernel: str = ""
    initrd: str = ""
    # A host command run before the boot (in the run folder), to make what it needs: exit
    # status 77 says that it cannot be had here, and its last line of output why; the
    # boot's checks are then skipped with that reason.
    prepare: tuple = ()
    # CTest fixtures the boot's test needs first (what the build tree's tests make, such
    # as its packages).
    fixtures: tuple = ()
    # A boot of a root of its own: the root's folder (a text field), in which the state
    # its system reaches before the scenarios is kept once and resumed from
    # (devicecheck.resume); empty for the image's boots, whose states are kept in the
    # cache.
    resume_root: str = ""

    def watchdog(self):
        return self.watchdog_s or int(os.environ.get("GIKEY_DEVICE_WATCHDOG",
                                                     DEFAULT_WATCHDOG_S))

    def test_timeout(self):
        """The longest its test may take: one run under its watchdog, after what its
        preparation makes (a root file system of its own takes minutes, once)."""
        return self.watchdog() + 120 + (PREPARE_S if self.prepare else 0)

    def processors(self):
        """What the boot takes of the host: its emulated CPUs, and one more for a companion
        that paces bytes in real time beside it."""
        return self.smp + (1 if self.companion else 0)


@dataclass(frozen=True)
class Join:
    """Scenarios a program adds to a boot declared by someone else (the shared boots).
    Lower order runs first; a scenario that ends the device by itself goes last."""
    boot: str
    scenarios: tuple
    append: tuple = ()
    order: int = 50


@dataclass(frozen=True)
class Check:
    """One check: NAME is "<program>.<check>" (see the registry's naming rule). It passes
    only when its judge passes on every one of its boots; a program of NEEDS absent from
    the image makes it not ok without judging. A judge decides only what no host speed
    can change: no wall-clock bound decides a check."""
    name: str
    boots: tuple
    needs: tuple
    judge: Callable  # Observed -> (ok, reason)


# The label of the disk that gives a boot of its own root the image's scenarios (its
# /checks folder, the probes in /checks/bin).
CHECKS_DISK = "checks"


# What a boot says on its console once its system is up (the image's: its modules loaded
# and its devices there; a root of its own's: udev's coldplug done) and before it reads
# its disks: the host may save its state there, and then answers with a line holding the
# time ("@SECONDS"), which the system sets its clock to (a resumed system wakes with the
# clock of the boot it was saved in).
READY_TO_RESUME = "gikey: ready to resume"
# The guest's side, a shell command line with no "$" or "%" (systemd would expand them):
# the ready line, the clock, then what it read of the disks dropped. The console is open
# before the ready line: a line that comes to a console nobody holds open is lost.
STOP_POINT = (f"{{ echo {READY_TO_RESUME}; head -n 1 | xargs -r date -s >/dev/null; }} "
              "<>/dev/console >&0; ls /dev/vd? | xargs -n 1 blockdev --flushbufs")
RESUME_POINT = f"udevadm settle; {STOP_POINT}"
# The disk that gives an image's boot its files after the stop point (the image's
# programs, scenarios and settings: they change with every build, unlike the initramfs
# that boots to there).
TREE_DISK = "tree"


def own_root_boot(name, root, scenarios, **fields):
    """A boot of a root file system of its own with systemd instead of the image: ROOT is
    a folder as scripts/debian-root.sh makes it (rootfs.ext4, initrd.gz, vmlinuz; a text
    field). The root is the virtio disk with the serial number "root", its writes kept
    in a snapshot only; the image's /checks folder is a disk of its own, from which
    systemd runs the scenarios (/checks/on-systemd.sh), their output on the console.
    Before it mounts that disk it waits for the host's line (READY_TO_RESUME), then drops
    what it read of the disks until then, as they may be other files now."""
    run = (f"{RESUME_POINT}; mkdir -p /checks && mount -o ro LABEL={CHECKS_DISK} /checks && "
           "exec /bin/sh /checks/on-systemd.sh >/dev/console 2>&1")
    drive = f"file={root}/rootfs.ext4,format=raw,if=none,id=root,snapshot=on"
    return Boot(name, scenarios=scenarios, kernel=f"{root}/vmlinuz",
                initrd=f"{root}/initrd.gz", base_modules=False, resume_root=root,
                qemu=("-drive", drive, "-device", "virtio-blk-pci,drive=root,serial=root")
                + tuple(fields.pop("qemu", ())),
                append=(f"systemd.run=\"/bin/sh -c '{run}'\"",)
                + tuple(fields.pop("append", ())),
                disks=(Disk(CHECKS_DISK, 64, "ext4", "{work}/checks"),)
                + tuple(fields.pop("disks", ())),
                **fields)
