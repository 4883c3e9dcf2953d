"""The records boots and checks are declared with."""
import os
from dataclasses import dataclass
from typing import Callable, Optional

# The watchdog of a boot that sets none.
DEFAULT_WATCHDOG_S = 180


@dataclass(frozen=True)
class Disk:
    """An extra virtio disk: BOOT-NAME.img in the run folder, found by the guest through
    its serial number NAME (/sys/block/vd*/serial). fs "ext4" makes a file system on it."""
    name: str
    mib: int
    fs: str = "raw"


@dataclass(frozen=True)
class Boot:
    """One boot of the image. Text fields may use {work} (the run folder), {top} (the
    source tree) and {boot} (this boot's name). A scenario is "FOLDER/NAME": the guest
    runs /checks/FOLDER/NAME.sh (FOLDER is the program folder whose device/guest/ holds
    it) and, when the device powers off, NAME.poweroff.sh beside it if there is one."""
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

    def watchdog(self):
        return self.watchdog_s or int(os.environ.get("GIKEY_DEVICE_WATCHDOG",
                                                     DEFAULT_WATCHDOG_S))

    def processors(self):
        """What the boot takes of the host: its emulated CPUs, and one more for a companion
        that paces bytes in real time beside it (a starved emulation misses the timing it
        is checked for)."""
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
    the image makes it not ok without judging. HOST_LIMIT_MS, for a check of timing: the
    longest the host may stall a boot's emulation (host_time's worst stall) for the
    verdict to be the product's alone; a boot past it is run once more, and when it is
    past it again the verdict names the host and its figures."""
    name: str
    boots: tuple
    needs: tuple
    judge: Callable  # Observed -> (ok, reason)
    host_limit_ms: Optional[float] = None
