"""A boot resumed where its system stood ready: booted once to the line
records.READY_TO_RESUME says (the image's system with its modules loaded; a root of its
own's kernel, systemd and udev's coldplug: the same for every run of the same boot), its
state saved then (the machine's, by qemu's migration to a file, and for a root of its
own the root disk's writes so far, as a qcow2 file over the root's image), and every
later run of the boot resumed from there. The saved state is kept under a key of
everything the machine was started with (the qemu version, the command line with the
run's own folders left out, the root, or the image's kernel and initramfs by their
contents), so that another command line never resumes it: in the root's folder, or in
the cache for the image's boots. The disks other than the root are each run's own, and
the system drops what it read of them before it goes on. Where that folder cannot be
written, or the save fails, the boot runs from its start, as it does without a saved
state."""
import hashlib
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

from devicecheck import qemu, records

# What a saved state is made of; another layout is saved again under another key.
LAYOUT = "1: migration stream, root overlay, console"
# Each wait on qemu here only catches a hang.
QMP_WAIT_S = 300
# How long a qemu that dropped its QMP connection may take to end.
EXIT_WAIT_S = 30


@dataclass
class Plan:
    """How a run of a boot starts: its qemu arguments, what its console said before (the
    saved boot's console, when resumed), and, when it is resumed, its QMP socket, the
    saved state's folder and whether this run saved it (its disks then were in use)."""
    args: list
    console: bytes = b""
    qmp: str = ""
    saved: str = ""
    saved_now: bool = False


def resumable(boot):
    return bool(boot.resume_root) or qemu.of_image(boot)


def root_folder(boot, places):
    return os.path.realpath(qemu.expand(boot.resume_root, places, boot.name))


def contents(paths):
    """A hash of the files' contents."""
    digest = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    return digest.hexdigest()


def key(args, places, system):
    """The saved state's name: a hash of the qemu version, the arguments with the run's
    own folders left out, and SYSTEM (what says which system it boots)."""
    try:
        version = subprocess.run([args[0], "--version"], capture_output=True, text=True,
                                 check=False).stdout
    except OSError:
        version = ""
    words = "\n".join(args)
    folders = [places.sockets, places.work, places.build, places.top]
    for folder in sorted(filter(None, folders), key=len, reverse=True):
        words = words.replace(folder, "{}")
    text = "\n".join((LAYOUT, version, system, words))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def saved_folder(boot, places, args):
    """Where the boot's saved state is kept: in its root's folder, by the root's path (a
    root made again is a new folder), or in the cache, by the image's contents."""
    if boot.resume_root:
        root = root_folder(boot, places)
        return os.path.join(root, "resume", key(args, places, root))
    system = contents(qemu.system(boot, places))
    return os.path.join(os.path.realpath(places.cache), "resume", key(args, places, system))


def with_root_overlay(args, overlay_path):
    """ARGS with the root disk's drive (id=root) on the qcow2 file OVERLAY_PATH."""
    found = [i for i, a in enumerate(args) if ",id=root," in f",{a},"]
    changed = list(args)
    changed[found[0]] = f"file={overlay_path},format=qcow2,if=none,id=root"
    return changed


def overlay(path, backing, backing_format):
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", backing_format,
                    "-b", backing, path], check=True, stdin=subprocess.DEVNULL)


def qmp_connect(path, machine, deadline):
    """A QMP session with the qemu that listens on PATH (its capabilities negotiated), or
    None when qemu ended or the deadline passed first."""
    while True:
        link = socket.socket(socket.AF_UNIX)
        link.settimeout(QMP_WAIT_S)
        try:
            link.connect(path)
            break
        except OSError:
            link.close()
            if machine.poll() is not None or time.monotonic() > deadline:
                return None
            time.sleep(0.05)
    session = link.makefile("rw")
    link.close()  # the session holds the connection until it is closed
    try:
        session.readline()  # the greeting
    except OSError:
        pass  # then the capabilities are refused too
    if "return" in qmp(session, "qmp_capabilities"):
        return session
    end_session(session)
    return None


def end_session(session):
    """Closes a QMP session. A write that qemu, gone meanwhile, never read stays in the
    session's buffer, and the close would fail to send it again."""
    try:
        session.close()
    except OSError:
        pass


def qmp(session, command, **arguments):
    """COMMAND's reply (its "return" or "error"), the events before it skipped; {} when
    qemu has gone."""
    try:
        session.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        session.flush()
        while True:
            line = session.readline()
            if not line:
                return {}
            reply = json.loads(line)
            if "return" in reply or "error" in reply:
                return reply
    except (OSError, ValueError):
        return {}


def wait_for_status(session, machine, deadline, wanted, command, field="status"):
    """Polls COMMAND until its FIELD is one of WANTED; that value, or "" when qemu ended
    or the deadline passed."""
    while machine.poll() is None and time.monotonic() < deadline:
        value = qmp(session, command).get("return", {}).get(field, "")
        if value in wanted:
            return value
        time.sleep(0.1)
    return ""


def console_lines_until_ready(log, machine, deadline):
    """The console's bytes up to and with the ready line once the system has said it, or
    None when qemu ended or the deadline passed first."""
    marker = b"\n" + records.READY_TO_RESUME.encode()
    while True:
        with open(log, "rb") as f:
            said = b"\n" + f.read()  # the line may be the console's first
        at = said.find(marker)
        if at >= 0 and said.find(b"\n", at + 1) >= 0:
            return said[1:said.index(b"\n", at + 1) + 1]
        if machine.poll() is not None or time.monotonic() > deadline:
            return None
        time.sleep(0.1)


def stop(machine):
    if machine.poll() is None:
        os.killpg(machine.pid, signal.SIGKILL)
    machine.wait()


def save(boot, places, args, saved, deadline):
    """Boots the machine of ARGS to its ready line and saves its state into the folder
    SAVED (made whole or not at all); True once it is there."""
    making = tempfile.mkdtemp(prefix=".saving-", dir=os.path.dirname(saved))
    qmp_path = os.path.join(places.sockets, "save.qmp")
    machine = None
    try:
        if boot.resume_root:
            root = root_folder(boot, places)
            overlay(os.path.join(making, "root.qcow2"), os.path.join(root, "rootfs.ext4"), "raw")
            args = with_root_overlay(args, os.path.join(making, "root.qcow2"))
        log = os.path.join(making, "console.log")
        with open(log, "wb") as console:
            machine = subprocess.Popen(
                args + ["-qmp", f"unix:{qmp_path},server=on,wait=off"],
                stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                start_new_session=True)
        said = console_lines_until_ready(log, machine, deadline)
        session = said is not None and qmp_connect(qmp_path, machine, deadline)
        if not session:
            return False
        state = os.path.join(making, "state")
        qmp(session, "stop")
        qmp(session, "migrate", uri="exec:cat > " + shlex.quote(state))
        done = wait_for_status(session, machine, deadline, ("completed", "failed", "cancelled"),
                               "query-migrate")
        qmp(session, "quit")
        end_session(session)
        machine.wait(timeout=QMP_WAIT_S)
        if done != "completed":
            return False
        with open(os.path.join(making, "console.txt"), "wb") as f:
            f.write(said)
        os.remove(log)
        os.chmod(making, 0o755)  # other users may resume from it
        os.rename(making, saved)  # another run's save may have come first: it is kept
        return True
    except (OSError, ValueError, subprocess.SubprocessError):
        return False
    finally:
        if machine is not None:
            stop(machine)
        shutil.rmtree(making, ignore_errors=True)


def saved_whole(boot, saved):
    files = ("state", "console.txt") + (("root.qcow2",) if boot.resume_root else ())
    return all(os.path.exists(os.path.join(saved, f)) for f in files)


def can_save(saved):
    """The saved states' folder is there (made now if need be) and can be written."""
    folder = os.path.dirname(saved)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError:
        return False
    return os.access(folder, os.W_OK)


def plan(boot, places, args, deadline):
    """How a run of BOOT starts: resumed from its saved state (saved first when there is
    none and its folder can be written), else from its start."""
    if not resumable(boot):
        return Plan(args)
    saved = saved_folder(boot, places, args)
    saved_now = (not saved_whole(boot, saved) and can_save(saved)
                 and save(boot, places, args, saved, deadline))
    if not saved_whole(boot, saved):
        return Plan(args)
    if boot.resume_root:
        run_root = run_overlay(boot, places)
        overlay(run_root, os.path.join(saved, "root.qcow2"), "qcow2")
        args = with_root_overlay(args, run_root)
    qmp_path = os.path.join(places.sockets, "run.qmp")
    with open(os.path.join(saved, "console.txt"), "rb") as f:
        console = f.read()
    state = "exec:cat " + shlex.quote(os.path.join(saved, "state"))
    return Plan(args + ["-qmp", f"unix:{qmp_path},server=on,wait=off", "-incoming", state],
                console, qmp_path, saved, saved_now)


def run_overlay(boot, places):
    return os.path.join(places.work, f"{boot.name}-root.qcow2")


def discard(boot, places):
    """Removes what a resumed run wrote to its root (as a snapshot=on root is)."""
    if boot.resume_root and os.path.exists(run_overlay(boot, places)):
        os.remove(run_overlay(boot, places))


def ended(machine, seconds):
    """qemu has ended, or ends within SECONDS."""
    try:
        machine.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return False
    return True


def release(run, machine, log, deadline):
    """Lets the system of a boot go on: once it is resumed and running, or once it said
    it is ready, it is sent the time. False when qemu ended or the deadline passed
    first."""
    if run.qmp:
        # The state was saved stopped: the machine waits, paused, once it is loaded.
        session = qmp_connect(run.qmp, machine, deadline)
        ready = session and wait_for_status(session, machine, deadline, ("paused", "running"),
                                            "query-status")
        if ready == "paused":
            ready = "return" in qmp(session, "cont")
        if session:
            end_session(session)
        if not ready and ended(machine, EXIT_WAIT_S):
            # qemu refused the saved state (it closes QMP as it exits): the next run
            # saves it again.
            shutil.rmtree(run.saved, ignore_errors=True)
    else:
        ready = console_lines_until_ready(log, machine, deadline) is not None
    try:
        if ready:
            machine.stdin.write(f"@{int(time.time())}\n".encode())
        machine.stdin.close()
    except BrokenPipeError:  # qemu has ended meanwhile
        ready = False
    return bool(ready)
