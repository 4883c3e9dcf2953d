#!/usr/bin/python3
"""Simulated controller for pad_bridge.

Runs the given command (pad_bridge, possibly through an emulator) in its own mount
namespace whose /dev is an empty tmpfs holding only a pseudo-terminal's slave as
/dev/ttyS0 (so there is no /dev/uinput), sends it controller frames with moving stick
bytes, prints what it logs with the time of each line, then hangs the line up and
finally kills it.

usage: controller_sim.py SECONDS HANGUP_AT COMMAND...
"""
import ctypes
import math
import os
import select
import signal
import sys
import time

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
SKIP = 77


def child(slave_path, out_fd, command):
    libc = ctypes.CDLL(None, use_errno=True)

    def check(result, what):
        if result != 0:
            err = ctypes.get_errno()
            os.write(out_fd, f"{what}: {os.strerror(err)}\n".encode())
            os._exit(SKIP)

    os.dup2(out_fd, 1)
    os.dup2(out_fd, 2)
    check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    check(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "making / private")
    slave = os.open(slave_path, os.O_RDWR | os.O_NOCTTY)
    check(libc.mount(b"tmpfs", b"/dev", b"tmpfs", 0, b"size=64k,mode=755"), "tmpfs on /dev")
    os.close(os.open("/dev/ttyS0", os.O_CREAT | os.O_WRONLY, 0o666))
    check(libc.mount(f"/proc/self/fd/{slave}".encode(), b"/dev/ttyS0", None, MS_BIND, None),
          "binding the pty over /dev/ttyS0")
    os.close(slave)
    os.execv(command[0], command)


def frame(t):
    """One report frame (every 20 ms): header, two bytes the bridge ignores, trailer, Y, X."""
    x = int(128 + 127 * math.sin(2 * math.pi * t / 2.0))
    y = int(147 + 100 * math.cos(2 * math.pi * t / 2.0))
    return bytes([0xFF, 0x00, 0x00, 0xFE, max(0, min(255, y)), max(0, min(255, x))])


def main():
    seconds, hangup_at = float(sys.argv[1]), float(sys.argv[2])
    command = sys.argv[3:]
    master, slave = os.openpty()
    slave_path = os.ttyname(slave)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.close(master)
        child(slave_path, write_end, command)
    os.close(write_end)
    os.close(slave)

    start = time.monotonic()
    next_frame = start + 0.2
    pending = b""
    frames = 0
    repeat = {"line": None, "count": 0}

    def show(line):
        # Runs of one line (the report failures) are shown once with their count.
        stamp = f"[{time.monotonic() - start:6.3f}]"
        if line == repeat["line"]:
            repeat["count"] += 1
            return
        flush_repeats()
        repeat["line"], repeat["count"] = line, 0
        if line is not None:
            print(f"{stamp} {line}")

    def flush_repeats():
        if repeat["count"]:
            print(f"         ... and {repeat['count']} more \"{repeat['line']}\" lines")
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        if master >= 0 and now - start >= hangup_at:
            os.close(master)
            master = -1
            show(None)
            print(f"[{now - start:6.3f}] -- controller hangs up the line --")
        if master >= 0 and now >= next_frame:
            os.write(master, frame(now - start))
            frames += 1
            next_frame = now + 0.02
        ready, _, _ = select.select([read_end], [], [], 0.005)
        if ready:
            chunk = os.read(read_end, 4096)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                show(line.decode(errors="replace"))
    show(None)
    os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status) and os.WEXITSTATUS(status) == SKIP:
        print("namespaces are not allowed here (needs root): pad_bridge not started")
        return 1
    print(f"-- {frames} frames sent in {hangup_at:.1f} s; pad_bridge killed after {seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
