"""pad_bridge on a line that loses bytes: what a reader of its device sees.

  python3 -m pad_bridge.tools.lost_bytes [options] PAD_BRIDGE    (from the source tree)

Runs the host build of pad_bridge in its own mount namespace (root only): a
pseudo-terminal's slave is its /dev/ttyS0, and its /dev/uinput is a FIFO that this
tool reads (a small preloaded library answers UI_DEV_CREATE on it, as the kernel's
uinput would; every other call is the real one). The controller sends frames
FF 00 00 FE Y X every 10 ms whose stick values change at every frame and never reach
+-255, and leaves out each byte with probability 1/N (seeded). Delivery is a byte every
1042 us (--delivery byte) or a frame per write (--delivery frame).

Printed as one JSON line: frames sent, bytes lost, frames hit, reported values that no
frame carries (false, +-255 apart), how long each stood until the next report of its
axis, and the frames that arrived whole but whose values were never reported.

--full K makes every K-th frame a full deflection (0xFF in X or Y, in turn) and reports
the median latency of those frames and of the others (from the write of a frame's last
byte to its first report). --late K stops pad_bridge (SIGSTOP) between the third and
fourth byte of every K-th frame for --stop-ms, as a reader scheduled late: the frame's
rest waits in the tty buffer. --quiet K makes every K-th frame a full deflection followed
by --quiet-ms of silence, as from a controller that reports only on change, and reports
their latency apart (latency_full_quiet).
"""
import argparse
import ctypes
import json
import os
import random
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from pad_bridge.tools import controller_sim, frames as model

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
BYTE_S = controller_sim.BYTE_NS / 1e9
PERIOD_S = 0.010
DEVICE_RECORD = 1116  # uinput_user_dev
EVENT = struct.Struct("llHHi")  # input_event on the host: timeval, type, code, value
EV_ABS = 3

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/stat.h>
/* /dev/uinput is a FIFO here: its UI_DEV_CREATE succeeds, as on a real device. */
int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    struct stat status;
    if (request == 0x5501 && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode))
        return 0;
    static int (*real)(int, unsigned long, void *);
    if (!real)
        real = (int (*)(int, unsigned long, void *))dlsym(RTLD_NEXT, "ioctl");
    return real(fd, request, argument);
}
"""


def build_shim(folder):
    source = os.path.join(folder, "uinput_fifo.c")
    library = os.path.join(folder, "uinput_fifo.so")
    with open(source, "w") as out:
        out.write(SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True)
    return library


def start_bridge(program, slave_path, fifo, shim, log):
    pid = os.fork()
    if pid:
        return pid
    libc = ctypes.CDLL(None, use_errno=True)

    def check(result, what):
        if result != 0:
            os.write(2, f"{what}: {os.strerror(ctypes.get_errno())}\n".encode())
            os._exit(77)
    os.dup2(log, 1)
    os.dup2(log, 2)
    check(libc.unshare(CLONE_NEWNS), "unshare")
    check(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "making / private")
    slave = os.open(slave_path, os.O_RDWR | os.O_NOCTTY)
    events = os.open(fifo, os.O_RDWR)
    check(libc.mount(b"tmpfs", b"/dev", b"tmpfs", 0, b"size=64k,mode=755"), "tmpfs on /dev")
    for name, fd in (("/dev/ttyS0", slave), ("/dev/uinput", events)):
        os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o666))
        check(libc.mount(f"/proc/self/fd/{fd}".encode(), name.encode(), None, MS_BIND, None),
              f"binding over {name}")
        os.close(fd)
    os.execve(program, [program], dict(os.environ, LD_PRELOAD=shim))


def read_events(fifo_fd, into):
    """Collects (time, axis, value) of every value event until the FIFO closes."""
    buffer = b""
    skipped = 0
    while True:
        chunk = os.read(fifo_fd, 65536)
        if not chunk:
            return
        buffer += chunk
        if skipped < DEVICE_RECORD:
            take = min(DEVICE_RECORD - skipped, len(buffer))
            skipped += take
            buffer = buffer[take:]
        while len(buffer) >= EVENT.size:
            sec, usec, kind, code, value = EVENT.unpack_from(buffer)
            buffer = buffer[EVENT.size:]
            if kind == EV_ABS:
                into.append((sec + usec / 1e6, code, value))


def is_quiet_after(index, args):
    return args.quiet and index % args.quiet == args.quiet - 1


def ramp_frames(count, full_every, quiet_every):
    """Frames whose values change on both axes at every frame and never reach +-255, and
    every full_every-th and quiet_every-th frame a full deflection (X and Y in turn)."""
    pool, first = [], 0
    while len(pool) < count:
        frames, first = controller_sim.stream_frames(first, count)
        pool += [f for f in frames if max(map(abs, model.values(f))) < 255]
    pool = pool[:count]
    full = [k for k in range(count)
            if any(every and k % every == every - 1 for every in (full_every, quiet_every))]
    for turn, k in enumerate(full):
        y, x = (pool[k][4], 0xFF) if turn % 2 == 0 else (0xFF, pool[k][5])
        pool[k] = controller_sim.report_frame(y, x)
    return pool


def sleep_until(target):
    controller_sim.sleep_until(int(target * 1e9))


def send(master, frames, args, pid):
    """Sends the frames; returns for each its dropped offsets and the time its last
    byte was written (None when it was dropped)."""
    rng = random.Random(args.seed)
    sent = []
    start = time.monotonic() + 0.5
    # After a stop the schedule waits too: the next frame comes a period after it.
    shift = 0.0
    wall_offset = time.time() - time.monotonic()
    for index, frame in enumerate(frames):
        lost = controller_sim.drops(rng, args.drop, len(frame))
        frame_start = start + index * PERIOD_S + shift
        last = None
        stop_here = args.late and index % args.late == args.late - 1
        if args.delivery == "frame" and not stop_here:
            sleep_until(frame_start)
            data = bytes(v for at, v in enumerate(frame) if at not in lost)
            if data:
                os.write(master, data)
                last = time.monotonic()
        else:
            for at, value in enumerate(frame):
                sleep_until(frame_start + at * BYTE_S)
                if stop_here and at == 3:
                    time.sleep(0.003)
                    os.kill(pid, signal.SIGSTOP)
                if at not in lost:
                    os.write(master, bytes([value]))
                    last = time.monotonic()
            if stop_here:
                time.sleep(args.stop_ms / 1000)
                os.kill(pid, signal.SIGCONT)
                shift += -(-(args.stop_ms / 1000 + 0.003) // PERIOD_S) * PERIOD_S
        if is_quiet_after(index, args):
            shift += args.quiet_ms / 1000
        sent.append((lost, None if last is None else last + wall_offset))
    time.sleep(0.2)
    return sent


def judge(frames, sent, reports, args):
    carried = [{model.values(f)[0] for f in frames}, {model.values(f)[1] for f in frames}]
    false_full, false_other, stood_ms = 0, 0, []
    for k, (at, axis, value) in enumerate(reports):
        if value in carried[axis]:
            continue
        if abs(value) == 255:
            false_full += 1
        else:
            false_other += 1
        after = [t for t, a, _ in reports[k + 1:] if a == axis]
        stood_ms.append(round(((after[0] if after else at) - at) * 1000, 1))
    # A frame is reported when both its values come after its last byte and within 40 ms
    # of the next frame's.
    latency = {"full": [], "full_quiet": [], "plain": []}
    whole_lost = []
    ends = [last for _, last in sent if last is not None]
    for index, (frame, (lost, last)) in enumerate(zip(frames, sent)):
        if lost or last is None:
            continue
        later = [t for t in ends if t > last]
        until = (later[0] if later else last) + 0.040
        want = model.values(frame)
        seen = {axis: t for t, axis, value in reports
                if last - 0.002 <= t <= until and value == want[axis]}
        if len(seen) < 2:
            whole_lost.append(index)
            continue
        kind = "full" if model.full_deflection(frame) else "plain"
        if kind == "full" and is_quiet_after(index, args):
            kind = "full_quiet"
        latency[kind].append((min(seen.values()) - last) * 1000)
    result = {
        "frames": len(frames),
        "bytes_lost": sum(len(lost) for lost, _ in sent),
        "frames_hit": sum(1 for lost, _ in sent if lost),
        "reports": len(reports),
        "false_full": false_full,
        "false_other": false_other,
        "false_stood_ms": sorted(stood_ms),
        "whole_frames_not_reported": len(whole_lost),
        "whole_not_reported_at": whole_lost[:20],
    }
    for kind, values in latency.items():
        if values:
            result[f"latency_{kind}_ms_median"] = round(statistics.median(values), 2)
            result[f"latency_{kind}_ms_p90"] = round(sorted(values)[int(0.9 * len(values))], 2)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="pad_bridge, the host build")
    parser.add_argument("--frames", type=int, default=6000)
    parser.add_argument("--drop", type=int, default=100, metavar="N",
                        help="each byte lost with probability 1/N (0: none)")
    parser.add_argument("--delivery", choices=("byte", "frame"), default="byte")
    parser.add_argument("--seed", type=int, default=18)
    parser.add_argument("--full", type=int, default=0, metavar="K",
                        help="every K-th frame a full deflection")
    parser.add_argument("--late", type=int, default=0, metavar="K",
                        help="stop pad_bridge inside every K-th frame")
    parser.add_argument("--stop-ms", type=float, default=40)
    parser.add_argument("--quiet", type=int, default=0, metavar="K",
                        help="every K-th frame a full deflection, then silence")
    parser.add_argument("--quiet-ms", type=float, default=100)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("lost_bytes.py: needs root (its own mount namespace)", file=sys.stderr)
        return 77
    controller_sim.real_time_priority()
    controller_sim.set_timer_slack_ns(1000)
    with tempfile.TemporaryDirectory() as folder:
        shim = build_shim(folder)
        fifo = os.path.join(folder, "uinput")
        os.mkfifo(fifo)
        fifo_fd = os.open(fifo, os.O_RDWR)
        log = os.open(os.path.join(folder, "pad_bridge.log"), os.O_CREAT | os.O_WRONLY, 0o644)
        master, slave = os.openpty()
        pid = start_bridge(args.program, os.ttyname(slave), fifo, shim, log)
        os.close(slave)
        reports = []
        reader = threading.Thread(target=read_events, args=(fifo_fd, reports), daemon=True)
        reader.start()
        frames = ramp_frames(args.frames, args.full, args.quiet)
        sent = send(master, frames, args, pid)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        time.sleep(0.1)
        snapshot = list(reports)
    result = {"delivery": args.delivery, "drop_one_in": args.drop, "seed": args.seed}
    result.update(judge(frames, sent, snapshot, args))
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
