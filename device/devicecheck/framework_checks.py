"""The emulated machine's own boots and checks: the shared boots that programs join
scenarios to, the devices every boot with a display and input comes up with, and the end
of every boot."""
import re

from devicecheck.judging import has_line
from devicecheck.records import Boot, Check

# Loaded in every boot with a display and input, in this order, with their options
# (a module named here as a dependency of a later one gets its options too).
BASE_MODULES = ("evdev", "uinput", "virtio_blk", "drm_kms_helper drm_fbdev_overalloc=200",
                "virtio-gpu")
DISK_MODULES = ("virtio_blk",)

# Shared boots: programs add their scenarios to them (Join records). Once an SDL program
# has quit, this emulated framebuffer no longer pans to its second page, so a boot holds
# at most one SDL program's scenario that needs the pan.
BOOTS = (
    Boot("checks"),
    Boot("demo", mode="demo"),
)

CHECKS = ()


def judge_boot(seen):
    devices = seen.lines("devices")
    lost = [d for d in ("fb0", "uinput", "dump-disk") if d not in devices]
    return not lost, f"missing: {' '.join(lost)}"


def judge_framebuffer(seen):
    lines = seen.lines("fb-info")
    want = "fb 480x640 virtual 480x1280 bpp 32 yoffset 0 line 1920 memory 2457600"
    return has_line(lines, want), "; ".join(lines)[:200]


# qemu's own lines on the console log, such as why it refused to start (after the time,
# "2027-01-02T05:49:55.757856Z ", with -msg timestamp=on).
QEMU_LINE = re.compile(r"^(?:\S+Z )?qemu-system-\w+: (.*)$")


def qemu_refusal(seen):
    """Why qemu did not run a boot that never reached its end (its first own line on the
    console log, such as a socket path too long), or ""."""
    if seen.reached_end:
        return ""
    said = [m.group(1) for m in map(QEMU_LINE.match, seen.console.splitlines()) if m]
    return f"qemu did not run the boot: {said[0]}" if said else ""


def judge_end(seen):
    if seen.watchdog_fired:
        return False, f"the watchdog stopped the boot after {seen.seconds} s"
    if seen.reached_end:
        return True, ""
    return False, qemu_refusal(seen) or "no end marker: the device did not reach its power-off"


def modules_of(boot):
    return (BASE_MODULES if boot.base_modules else DISK_MODULES) + tuple(boot.modules)


def with_boots(checks, boots):
    """The framework's checks on the boots that have what they look at, then CHECKS, then
    one end check per boot."""
    shown = tuple(b.name for b in boots if b.base_modules)  # framebuffer and input
    standard = tuple(b.name for b in boots if b.base_modules and not b.plain_modules)
    return ([Check("device.devices", shown, (), judge_boot),
             Check("device.framebuffer", standard, (), judge_framebuffer)] + list(checks) +
            [Check(f"device.end-{b.name}", (b.name,), (), judge_end) for b in boots])
