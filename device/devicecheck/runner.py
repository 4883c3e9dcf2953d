"""Runs one boot of the image: qemu under the boot's watchdog, its companion beside it,
the host time its emulated CPUs were denied measured around the run. Leaves in the run
folder what the judges read (devicecheck.observe names the files). qemu's exit status
only tells whether the watchdog stopped it; pass or fail is the judges' alone."""
import os
import re
import signal
import subprocess
import sys
import time

from devicecheck import host_time, observe, qemu

# The device's own lines the demo shows as they come, without the checks' details.
DEMO_LINES = re.compile(
    r"^(device:|update:|controller frame|input events|(EV_|SYN_)|name |id bus|absinfo|"
    r"fd->open| [0-9A-F]{2}( |$)|DEVICE-END|done$|0x|The system is going down|"
    r"Requesting system poweroff|\[ *[0-9.]*\] reboot: Power down)")


def fresh_disks(boot, work):
    dump = observe.dump_image(work, boot.name)
    if os.path.exists(dump):
        os.remove(dump)
    with open(dump, "wb") as f:
        f.truncate(observe.DUMP_MIB << 20)
    for disk in boot.disks:
        image = observe.disk_image(work, boot.name, disk.name)
        if os.path.exists(image):
            os.remove(image)
        with open(image, "wb") as f:
            f.truncate(disk.mib << 20)
        if disk.fs == "ext4":
            subprocess.run(["/sbin/mkfs.ext4", "-q", "-F", image], check=True)


def follow(log, process, out, deadline):
    """Prints the demo's lines of a growing console log until qemu has ended (or the
    deadline has passed)."""
    with open(log, errors="replace") as f:
        partial = ""
        while True:
            partial += f.readline()
            if not partial.endswith("\n"):  # nothing new, or a line still being written
                if process.poll() is not None or time.monotonic() > deadline:
                    return
                time.sleep(0.1)
                continue
            line, partial = partial.replace("\r", "").rstrip("\n"), ""
            if DEMO_LINES.match(line):
                print(line, file=out, flush=True)


def end_companion(companion):
    """Gives the companion 5 s to finish by itself, then stops it."""
    if companion is None:
        return
    try:
        companion.wait(timeout=5)
    except subprocess.TimeoutExpired:
        companion.terminate()
        try:
            companion.wait(timeout=5)
        except subprocess.TimeoutExpired:
            companion.kill()
            companion.wait()


def run_once(boot, mode, work, top, cache, show=None, timed=False):
    """One run of the boot; returns (qemu status, seconds, host figures)."""
    fresh_disks(boot, work)
    log = observe.console_log(work, boot.name)
    args = qemu.command(boot, mode, work, top, os.path.join(cache, "kernel", "vmlinuz"),
                        os.path.join(work, "initrd.cpio"))
    started = time.monotonic()
    with open(log, "wb") as console:
        machine = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=console,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    # Only a boot with checks of timing gets qemu's priority raised: the others must not
    # take a small host's CPUs from the tests beside them.
    watch = host_time.start(machine.pid, raise_priority=timed)
    companion = None
    if boot.companion:
        with open(observe.companion_log(work, boot.name), "wb") as out:
            companion = subprocess.Popen(qemu.companion(boot, work, top), cwd=work,
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
    deadline = started + boot.watchdog()
    if show is not None:
        follow(log, machine, show, deadline)
    try:
        status = machine.wait(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(machine.pid, signal.SIGKILL)
        machine.wait()
        status = 124
    figures = host_time.stop(watch)
    end_companion(companion)
    return status, int(time.monotonic() - started), figures


def host_limit(registry, boot, mode):
    """The strictest host limit of the boot's checks, or None."""
    limits = [c.host_limit_ms for c in registry.checks_for(mode)
              if boot.name in c.boots and c.host_limit_ms is not None]
    return min(limits) if limits else None


def run_boot(registry, name, mode, work, top, cache, out=sys.stdout):
    """Runs a boot, once more if the host starved it past what one of its checks needs,
    and writes its status, console text and host figures for the judges."""
    boot = registry.boot(name)
    limit = host_limit(registry, boot, mode)
    show = out if mode == "demo" else None
    for attempt in (1, 2):
        try:
            status, seconds, figures = run_once(boot, mode, work, top, cache, show,
                                                limit is not None)
        except OSError as failure:  # no qemu, no image, a companion that cannot start
            print(f"device: boot {name} could not run: {failure}", file=out)
            return 1
        print(f"device: boot {name}: {seconds} s, qemu status {status}; {figures.text()}",
              file=out, flush=True)
        if limit is None or not figures.starved(limit) or attempt == 2:
            break
        print(f"device: boot {name}: starved past {limit} ms, run once more", file=out)
    if str(status) in observe.WATCHDOG_STATUSES:
        print(f"device: watchdog: the {name} boot did not power off within "
              f"{boot.watchdog()} s", file=out)
    with open(observe.status_file(work, name), "w") as f:
        f.write(f"{status} {seconds}\n")
    host_time.save(figures, observe.host_file(work, name))
    with open(observe.console_log(work, name), errors="replace") as f:
        console = f.read().replace("\r", "")
    with open(observe.console_text(work, name), "w") as f:
        f.write(console)
    return 0
