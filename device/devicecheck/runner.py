"""Runs one boot of the image: qemu under the boot's watchdog, its companion beside it.
Leaves in the run folder what the judges read (devicecheck.observe names the files).
qemu's exit status only tells whether the watchdog stopped it; pass or fail is the
judges' alone."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import replace

from devicecheck import observe, qemu, records, resume

# The device's own lines the demo shows as they come, without the checks' details.
DEMO_LINES = re.compile(
    r"^(device:|update:|controller frame|input events|(EV_|SYN_)|name |id bus|absinfo|"
    r"fd->open| [0-9A-F]{2}( |$)|DEVICE-END|done$|0x|The system is going down|"
    r"Requesting system poweroff|\[ *[0-9.]*\] reboot: Power down)")


def fresh_disks(boot, places):
    work = places.work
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
            contents = qemu.expand(disk.contents, places, boot.name)
            subprocess.run(["/sbin/mkfs.ext4", "-q", "-F", "-L", disk.name] +
                           (["-d", contents] if contents else []) + [image], check=True)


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


def run_once(boot, mode, places, show=None):
    """One run of the boot; returns (qemu status, seconds)."""
    work = places.work
    fresh_disks(boot, places)
    log = observe.console_log(work, boot.name)
    started = time.monotonic()
    deadline = started + boot.watchdog()
    run = resume.plan(boot, places, qemu.command(boot, mode, places), deadline)
    if run.saved_now:
        fresh_disks(boot, places)  # as the saving boot may have left them
    stdin = subprocess.PIPE if resume.resumable(boot) else subprocess.DEVNULL
    with open(log, "wb") as console:
        console.write(run.console)
        console.flush()
        machine = subprocess.Popen(run.args, stdin=stdin, stdout=console,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    companion = None
    if boot.companion:
        with open(observe.companion_log(work, boot.name), "wb") as out:
            companion = subprocess.Popen(qemu.companion(boot, places), cwd=work,
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
    if resume.resumable(boot):
        resume.release(run, machine, log, deadline)
    if show is not None:
        follow(log, machine, show, deadline)
    try:
        status = machine.wait(timeout=max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(machine.pid, signal.SIGKILL)
        machine.wait()
        status = 124
    end_companion(companion)
    resume.discard(boot, places)
    return status, int(time.monotonic() - started)


def sockets_folder():
    """A private folder for a run's sockets, its path short whatever the run folder's (a
    socket's path must stay under 108 bytes): under $XDG_RUNTIME_DIR when there is one,
    else /tmp."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    base = runtime if runtime and os.access(runtime, os.W_OK | os.X_OK) else "/tmp"
    return tempfile.mkdtemp(prefix="gikey-", dir=base)


UNAVAILABLE = 77  # the prepare command's status for "cannot be had here"


def prepare(boot, places, out):
    """Runs the boot's prepare command: 0 when the boot can run, UNAVAILABLE when it
    cannot here (the reason written for the judges), 1 when the command failed."""
    log = observe.prepare_log(places.work, boot.name)
    with open(log, "wb") as f:
        try:
            status = subprocess.run(qemu.prepare(boot, places), cwd=places.work,
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                    timeout=records.PREPARE_S).returncode
        except (OSError, subprocess.TimeoutExpired) as failure:
            f.write(f"{failure}\n".encode())
            status = 1
    lines = observe.read_text(log).strip().splitlines() or ["(no output)"]
    if status == UNAVAILABLE:
        with open(observe.unavailable_file(places.work, boot.name), "w") as f:
            f.write(lines[-1] + "\n")
        print(f"device: boot {boot.name} cannot run here: {lines[-1]}", file=out)
        return UNAVAILABLE
    if status != 0:
        print(f"device: boot {boot.name}: its preparation failed ({log}):", file=out)
        print("\n".join(lines[-20:]), file=out)
        return 1
    return 0


def run_boot(registry, name, mode, places, out=sys.stdout):
    """Prepares a boot and runs it, and writes its status and console text for the
    judges. Returns 0, UNAVAILABLE when it cannot run here, or 1."""
    boot = registry.boot(name)
    work = places.work
    for old in (observe.unavailable_file(work, name), observe.console_text(work, name),
                observe.qemu_log(work, name)):
        if os.path.exists(old):
            os.remove(old)
    if boot.prepare:
        prepared = prepare(boot, places, out)
        if prepared:
            return prepared
    show = out if mode == "demo" else None
    sockets = sockets_folder()
    try:
        status, seconds = run_once(boot, mode, replace(places, sockets=sockets), show)
    except OSError as failure:  # no qemu, no image, a companion that cannot start
        print(f"device: boot {name} could not run: {failure}", file=out)
        return 1
    finally:
        shutil.rmtree(sockets, ignore_errors=True)
    print(f"device: boot {name}: {seconds} s, qemu status {status}", file=out, flush=True)
    if str(status) in observe.WATCHDOG_STATUSES:
        print(f"device: watchdog: the {name} boot did not power off within "
              f"{boot.watchdog()} s", file=out)
    with open(observe.status_file(work, name), "w") as f:
        f.write(f"{status} {seconds}\n")
    with open(observe.console_log(work, name), errors="replace") as f:
        console = f.read().replace("\r", "")
    with open(observe.console_text(work, name), "w") as f:
        f.write(console)
    return 0
