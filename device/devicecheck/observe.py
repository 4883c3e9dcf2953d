"""What one boot left behind in the run folder, read back for the judges.

The guest only drives scenarios and exports what it observed (logs, exit statuses, panel
dumps) onto a raw dump disk, announcing each file with an "EXPORT block name size [k=v]"
console line. The runner leaves beside it the console log, the companion's log, the boot's
status and qemu's own log when the boot asks for one; the names of those files are written
here only.
"""
import os
from dataclasses import dataclass, field

BLOCK = 64 * 1024  # export offsets on the dump disk are in these units
DUMP_MIB = 256
END_MARKER = "DEVICE-END"
WATCHDOG_STATUSES = ("124", "137")


def console_log(work, boot):
    return os.path.join(work, f"console-{boot}.log")  # as qemu wrote it


def console_text(work, boot):
    return os.path.join(work, f"console-{boot}.txt")  # without carriage returns


def companion_log(work, boot):
    return os.path.join(work, f"companion-{boot}.log")


def qemu_log(work, boot):
    return os.path.join(work, f"qemu-{boot}.log")  # qemu's own log (-D), when asked for


def status_file(work, boot):
    return os.path.join(work, f"status-{boot}")  # "STATUS SECONDS"


def prepare_log(work, boot):
    return os.path.join(work, f"prepare-{boot}.log")


def unavailable_file(work, boot):
    return os.path.join(work, f"unavailable-{boot}")  # why the boot cannot run here


def dump_image(work, boot):
    return os.path.join(work, f"{boot}-dump.img")


def disk_image(work, boot, disk):
    return os.path.join(work, f"{boot}-{disk}.img")


class Absent(Exception):
    """An observation a check needs was not exported."""


@dataclass
class Observed:
    """What one boot left behind."""
    boot: str
    console: str = ""
    exports: dict = field(default_factory=dict)  # name -> (bytes, info dict)
    companion_log: str = ""
    qemu_log: str = ""  # what qemu logged (its traces), when the boot asked for it
    reached_end: bool = False
    watchdog_fired: bool = False
    seconds: int = 0
    disks: dict = field(default_factory=dict)  # extra disk name -> image path
    # Why the boot could not run here (its preparation said so), or "".
    unavailable: str = ""

    def data(self, name):
        if name not in self.exports:
            raise Absent(f"no {name} from the {self.boot} boot")
        return self.exports[name][0]

    def text(self, name):
        return self.data(name).decode("utf-8", "replace")

    def lines(self, name):
        return self.text(name).splitlines()

    def info(self, name):
        self.data(name)
        return self.exports[name][1]


def announced(line, word):
    """The words of LINE from WORD on, or [] without it. The console of a Debian root is
    shared with its getty, whose login prompt ends without a newline, so an announcement
    may follow the prompt on its line."""
    fields = line.split()
    return fields[fields.index(word):] if word in fields else []


def parse_exports(console):
    """The "EXPORT block name size [k=v ...]" lines of a console log."""
    found = []
    for line in console.splitlines():
        fields = announced(line, "EXPORT")
        if len(fields) < 4:
            continue
        try:
            block, size = int(fields[1]), int(fields[3])
        except ValueError:
            continue
        info = dict(f.split("=", 1) for f in fields[4:] if "=" in f)
        found.append((block, fields[2], size, info))
    return found


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().replace("\r", "")
    except OSError:
        return ""


def observe(work, boot):
    """Reads a boot's console log, its exports from the dump disk, its companion log and
    its status."""
    seen = Observed(boot=boot.name)
    seen.unavailable = read_text(unavailable_file(work, boot.name)).strip()
    seen.console = read_text(console_text(work, boot.name))
    seen.reached_end = any(announced(line, END_MARKER) for line in seen.console.splitlines())
    seen.companion_log = read_text(companion_log(work, boot.name))
    seen.qemu_log = read_text(qemu_log(work, boot.name))
    status = read_text(status_file(work, boot.name)).split()
    seen.watchdog_fired = bool(status) and status[0] in WATCHDOG_STATUSES
    seen.seconds = int(status[1]) if len(status) > 1 and status[1].isdigit() else 0
    for disk in boot.disks:
        seen.disks[disk.name] = disk_image(work, boot.name, disk.name)
    try:
        with open(dump_image(work, boot.name), "rb") as dump:
            for block, name, size, info in parse_exports(seen.console):
                dump.seek(block * BLOCK)
                seen.exports[name] = (dump.read(size), info)
    except OSError:
        pass
    return seen


def canned(boot, exports, disks=None, companion_log="", seconds=20, qemu_log=""):
    """An Observed record of a boot that reached its end, for judges' tests: EXPORTS maps
    names to bytes, or to (bytes, info dict)."""
    seen = Observed(boot=boot, reached_end=True, seconds=seconds, companion_log=companion_log,
                    qemu_log=qemu_log)
    seen.exports = {name: data if isinstance(data, tuple) else (data, {})
                    for name, data in exports.items()}
    seen.disks = dict(disks or {})
    return seen
