"""Simulated controller for pad_bridge.

Two ways to run it:

  python3 -m pad_bridge.tools.controller_sim SECONDS HANGUP_AT COMMAND...
    Runs the given command (pad_bridge, possibly through an emulator) in its own mount
    namespace whose /dev is an empty tmpfs holding only a pseudo-terminal's slave as
    /dev/ttyS0 (so there is no /dev/uinput), sends it controller frames with moving stick
    bytes, prints what it logs with the time of each line, then hangs the line up and
    finally kills it.

  python3 -m pad_bridge.tools.controller_sim --socket PATH [--name NAME] [--report FILE]
                                            [--ack] [options]
    The controller on a real UART of the emulated device: connects to the unix socket
    that qemu serves for the UART, waits until the device writes the start line
    ("controller-start") on the line, answers with one byte (0x00), then sends its
    schedule, each byte at 9600-baud wire timing (one byte every 10 bit times, a frame's
    six bytes back to back). It prints, as its last line, "controller (NAME): record " and
    the JSON record of every frame it sent (also written to FILE with --report).

    With --ack, the device's schedule: phases that each end in silence until the device
    shows, on the line's other direction, the last frame's values as its reader of the
    input device saw them ("event 3 CODE VALUE" lines), or ACK_WAIT_S have passed:
    frames every 20 and 10 ms and back to back, frames holding the flow-control bytes
    0x11 and 0x13, full deflections (0xFF in a stick byte, the value of a header), frames
    cut across two receives by a pause longer than a FIFO's receive time-out, frames that
    lost one byte each with a burst of noise (random bytes that hold no frame), a silence
    longer than pad_bridge's receive time-out, frames again, and a last frame with both
    sticks centred. No host delay can move where a phase ends: the next one starts only
    once the device has reported the last frame. Without --ack, frames every 20, 16 and
    10 ms (--counts), the flow-control frames, --silence seconds of silence, --after
    frames and the centred frame, each phase after a fixed pause.

    With --technician SECONDS it then plays a technician who moves each stick to its
    extremes: once the device writes "technician-start" on the line (within SECONDS), the
    full deflections of X and of Y both ways and then both sticks centred, each held for
    a moment, again and again until the device writes "technician-stop" (or the line
    closes); the record says how many rounds went out.
"""
import argparse
import ctypes
import json
import math
import os
import random
import select
import signal
import socket
import sys
import threading
import time

from pad_bridge.tools import frames as model

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
SKIP = 77

# --- The pseudo-terminal demo --------------------------------------------------------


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


def pty_main(argv):
    seconds, hangup_at = float(argv[0]), float(argv[1])
    command = argv[2:]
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


# --- The controller on a UART --------------------------------------------------------

BAUD = 9600
BITS_PER_BYTE = 10  # start bit, 8 data bits, stop bit
BYTE_NS = BITS_PER_BYTE * 1_000_000_000 // BAUD  # 1.04 ms
START_LINE = b"controller-start"
# The answer to the start line: one byte that is no frame, which pad_bridge dumps as hex
# (its first receive always is), so that the device stops writing the start line and
# falls quiet before the first frame, ANSWER_LEAD_S later.
ANSWER = b"\x00"
ANSWER_LEAD_S = 1.5
PR_SET_TIMERSLACK = 29
# The longest a phase waits for the device to show its last frame, only so that a device
# that never does (it has failed that phase's check) still gets the rest of the schedule:
# a hundred times the longest the device took beside other emulations on two busy cores
# (0.18 s).
ACK_WAIT_S = 20.0
# Silence after the device showed a phase's last frame, before the next phase.
PHASE_GAP_S = 0.05
# pad_bridge's receive time-out is 10 s: the silence lasts a little longer, from the
# moment the device showed the last frame before it.
LONG_SILENCE_S = 10.5
# A frame cut across two receives: the pause after its first bytes, longer than a
# 16550A's receive time-out (four character times, 4.2 ms) so that the UART passes them
# on, shorter than the bridge's join limit.
CUT_PAUSE_MS = 8.0
BACK_TO_BACK_MS = 6 * BYTE_NS / 1e6

# Raw stick bytes whose decoded values (after the clamp to -255..255) differ from one
# another and from the centre, and that are neither a header nor a trailer byte.
X_RAW = list(range(3, 124)) + list(range(133, 238))
Y_RAW = list(range(7, 142)) + list(range(152, 254))
X_CENTRE = 128
Y_CENTRE = 147
# Steps through the pools, coprime to their sizes (226 and 237, coprime to each other):
# each axis changes at every frame and repeats a value only after a whole pool, and the
# pair of values repeats only after 226 x 237 frames.
X_STEP = 37
Y_STEP = 41
FLOW_BYTES = (0x11, 0x13)
FULL = model.FULL
report_frame = model.report_frame


def stream_frames(first, count):
    """count frames of the stream from its index first on, and the index after them. The
    pairs of flow-control bytes on both sticks are left to the flow-control frames."""
    frames, k = [], first
    while len(frames) < count:
        y, x = Y_RAW[(k * Y_STEP) % len(Y_RAW)], X_RAW[(k * X_STEP) % len(X_RAW)]
        if not (y in FLOW_BYTES and x in FLOW_BYTES):
            frames.append(report_frame(y, x))
        k += 1
    return frames, k


def repeats_a_stick(combinations, previous):
    """True when two frames in a row would give a stick byte the same value."""
    before = {4: previous[4], 5: previous[5]}
    for combination in combinations:
        if any(place in combination and combination[place] == before[place]
               for place in (4, 5)):
            return True
        before = {place: combination.get(place) for place in (4, 5)}
    return False


def flow_control_frames(previous, taken):
    """Frames each holding 0x11 or 0x13 (or both) in the ignored bytes or a stick byte,
    every combination of place and value; both sticks change at every frame and no pair
    of stick bytes repeats one of the taken pairs (Y, X) or one of their own."""
    rng = random.Random(1113)
    places = [(p, v) for p in (1, 2, 4, 5) for v in FLOW_BYTES]
    wanted = [dict([pv]) for pv in places]
    wanted += [dict([a, b]) for a in places for b in places if a[0] < b[0]]
    while repeats_a_stick(wanted, previous):
        rng.shuffle(wanted)
    y_other = [v for v in Y_RAW if v not in FLOW_BYTES]
    x_other = [v for v in X_RAW if v not in FLOW_BYTES]
    frames, seen = [], set(taken)
    last_y, last_x = previous[4], previous[5]
    for combination in wanted:
        while True:
            fields = {1: 0x00, 2: 0x00, 4: rng.choice(y_other), 5: rng.choice(x_other)}
            fields.update(combination)
            pair = (fields[4], fields[5])
            if fields[4] != last_y and fields[5] != last_x and pair not in seen:
                break
        seen.add(pair)
        last_y, last_x = pair
        frames.append(report_frame(fields[4], fields[5], fields[1], fields[2]))
    return frames


def full_deflection_frames(plain):
    """Frames with 0xFF in X, in Y and in both, each between two plain frames (from the
    list plain), then back to back, the last one ending the phase. Both sticks change at
    every frame and no pair repeats: a reader of the input device tells frames apart only
    by that."""
    alone = [report_frame(0x40, FULL), report_frame(FULL, 0x40), report_frame(FULL, FULL)]
    frames = []
    for k, frame in enumerate(alone):
        frames += [plain[k], frame]
    return frames + [plain[3], report_frame(0x48, FULL), report_frame(FULL, 0x48),
                     report_frame(0x50, FULL), report_frame(FULL, 0x50)]


def noise_bytes(rng, count, before):
    """count random bytes, none of them a trailer three bytes after a header byte,
    counting the bytes sent before them."""
    sent = bytearray(before[-3:])
    while len(sent) < len(before[-3:]) + count:
        value = rng.randrange(256)
        if not (len(sent) >= 3 and sent[-3] == 0xFF and value == 0xFE):
            sent.append(value)
    return bytes(sent[len(before[-3:]):])


def drops(rng, one_in, length):
    """The offsets of a frame's bytes that the line loses, each with probability 1/one_in."""
    if not one_in:
        return []
    return [at for at in range(length) if rng.randrange(one_in) == 0]


def frame_plan(data, cut_after=0, dropped=(), noise=b""):
    """One frame of a phase: its bytes, where a pause cuts it (after that many bytes; 0:
    not cut), the offsets of the bytes the line loses, and noise sent just before it."""
    return {"bytes": data, "cut_after": cut_after, "dropped": tuple(dropped), "noise": noise}


def phase(name, period_ms, frames, pause_s, silence_s=0.0):
    """A phase: frames (bytes or frame plans) every period_ms, after pause_s of silence
    (with --ack: after the last phase was shown and silence_s more)."""
    plans = [f if isinstance(f, dict) else frame_plan(f) for f in frames]
    return {"name": name, "period_ms": period_ms, "plans": plans, "pause_s": pause_s,
            "silence_s": silence_s}


def schedule(counts, silence_s, after_count, full_deflections=False):
    """The phases sent after fixed pauses (without --ack)."""
    phases, first = [], 0
    for period_ms, count in zip((20, 16, 10), counts):
        frames, first = stream_frames(first, count)
        pause_s = ANSWER_LEAD_S if not phases else 0.2
        phases.append(phase(f"every {period_ms} ms", period_ms, frames, pause_s))
    after, after_first = stream_frames(first, after_count)
    taken = {(f[4], f[5]) for p in phases for f in plan_bytes(p)} | {(f[4], f[5]) for f in after}
    phases.append(phase("flow-control bytes", 20,
                        flow_control_frames(plan_bytes(phases[-1])[-1], taken), 0.2))
    phases.append(phase(f"after {silence_s:g} s of silence", 20, after, silence_s))
    if full_deflections:
        plain, _ = stream_frames(after_first, 4)
        phases.append(phase("full deflections", 20, full_deflection_frames(plain), 0.2))
    # Sent three times, so that the device sees the end even if one is lost; the copies
    # after the first change nothing.
    phases.append(phase(CLOSING, 20, [report_frame(Y_CENTRE, X_CENTRE)] * 3, 0.1))
    return phases


def plan_bytes(p):
    return [plan["bytes"] for plan in p["plans"]]


CLOSING = "sticks centred"
# The device's phases, in order (--ack).
DEVICE_PHASES = ("every 20 ms", "every 10 ms", "back to back", "flow-control bytes",
                 "full deflections", "cut frames", "lost bytes",
                 f"after {LONG_SILENCE_S:g} s of silence", CLOSING)
NOISE_BYTES = 40
DEVICE_COUNTS = {"every 20 ms": 40, "every 10 ms": 60, "back to back": 60}


def device_schedule(seed=18):
    """The phases of the device's UART boots (--ack)."""
    rng = random.Random(seed)
    phases, first = [], 0
    for name, period_ms in (("every 20 ms", 20), ("every 10 ms", 10),
                            ("back to back", BACK_TO_BACK_MS)):
        frames, first = stream_frames(first, DEVICE_COUNTS[name])
        phases.append(phase(name, period_ms, frames, ANSWER_LEAD_S if not phases else 0))
    plain, first = stream_frames(first, 4)
    cut, first = stream_frames(first, 10)
    lossy, first = stream_frames(first, 24)
    after, first = stream_frames(first, 20)
    taken = {(f[4], f[5]) for p in phases for f in plan_bytes(p)}
    taken |= {(f[4], f[5]) for f in plain + cut + lossy + after}
    phases.append(phase("flow-control bytes", 20,
                        flow_control_frames(plan_bytes(phases[-1])[-1], taken), 0))
    phases.append(phase("full deflections", 20, full_deflection_frames(plain), 0))
    # Cut after 1 to 5 bytes, twice; the last one ends the phase.
    phases.append(phase("cut frames", 20, [frame_plan(f, cut_after=1 + k % 5)
                                           for k, f in enumerate(cut)], 0))
    # Back to back, every other frame loses one byte (each offset in turn, twice) and a
    # burst of noise comes in the middle; the phase ends on a whole frame after a loss.
    plans = []
    for k, f in enumerate(lossy):
        dropped = (k // 2 % model.FRAME_LENGTH,) if k % 2 == 0 else ()
        noise = noise_bytes(rng, NOISE_BYTES, b"") if k == len(lossy) // 2 + 1 else b""
        plans.append(frame_plan(f, dropped=dropped, noise=noise))
    phases.append(phase("lost bytes", BACK_TO_BACK_MS, plans, 0))
    phases.append(phase(f"after {LONG_SILENCE_S:g} s of silence", 20, after, 0,
                        LONG_SILENCE_S))
    phases.append(phase(CLOSING, 20, [report_frame(Y_CENTRE, X_CENTRE)] * 3, 0))
    return phases


def real_time_priority():
    """A sender's sleeps end on time even on a busy machine when it runs first:
    SCHED_FIFO, which only root may ask for. Returns what it got (for lost_bytes.py, a
    measurement on the host)."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        return "real-time priority"
    except (OSError, AttributeError) as error:
        return f"normal priority ({getattr(error, 'strerror', error)})"


def set_timer_slack_ns(ns):
    try:
        ctypes.CDLL(None).prctl(PR_SET_TIMERSLACK, ctypes.c_ulong(ns), 0, 0, 0)
    except (OSError, AttributeError):
        pass


def connect(path, seconds):
    deadline = time.monotonic() + seconds
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)


def wait_for_start(sock, seconds):
    """Reads what the device writes on the line until the start line, or None."""
    deadline = time.monotonic() + seconds
    received = b""
    while START_LINE not in received:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            received += chunk
    return received


class Shown:
    """What the device shows on the line's other direction: its reader's value events
    ("event 3 CODE VALUE"), whose last values per axis are the sticks as a user sees
    them, and the lines it writes to ask for something (TECHNICIAN_START...). A thread
    reads the line all the time: an emulated UART whose far end does not read can stall
    the whole emulation on its next byte out."""

    def __init__(self):
        self.partial = b""
        self.values = {0: 0, 1: 0}
        self.asked = set()
        self.changed = threading.Condition()

    def take(self, chunk):
        with self.changed:
            self.partial += chunk
            *lines, self.partial = self.partial.split(b"\n")
            for fields in (line.split() for line in lines):
                if len(fields) == 4 and fields[:2] == [b"event", b"3"] and \
                        fields[2] in (b"0", b"1") and fields[3].lstrip(b"-").isdigit():
                    self.values[int(fields[2])] = int(fields[3])
                elif len(fields) == 1:
                    self.asked.add(fields[0])
            self.changed.notify_all()

    def closed(self):
        with self.changed:
            self.asked.add(b"")
            self.changed.notify_all()

    def wait_asked(self, line, seconds):
        """Waits until the device wrote LINE (True), or the line closed or the seconds
        passed (False)."""
        with self.changed:
            self.changed.wait_for(lambda: line in self.asked or b"" in self.asked, seconds)
            return line in self.asked

    def was_asked(self, line):
        with self.changed:
            return line in self.asked

    def sticks(self):
        with self.changed:
            return self.values[0], self.values[1]

    def follow(self, sock):
        """Reads the line in a thread of its own until it closes."""
        def read():
            while True:
                try:
                    chunk = sock.recv(4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.closed()
                    return
                self.take(chunk)
        threading.Thread(target=read, daemon=True).start()

    def wait_for(self, wanted, seconds):
        """Waits until the device shows the sticks wanted; the seconds it took, or None."""
        start = time.monotonic()
        with self.changed:
            if not self.changed.wait_for(lambda: (self.values[0], self.values[1]) == wanted,
                                         seconds):
                return None
        return time.monotonic() - start


def sleep_until(target_ns):
    # A long sleep ends a millisecond early and the rest is slept again: waking from a
    # long sleep is what comes late.
    delay = target_ns - time.monotonic_ns()
    if delay > 2_000_000:
        time.sleep((delay - 1_000_000) / 1e9)
        delay = target_ns - time.monotonic_ns()
    if delay > 0:
        time.sleep(delay / 1e9)


def send_bytes(sock, data, start_ns):
    """Sends data one byte per byte time from start_ns on; the lateness of each byte."""
    late = []
    for position, value in enumerate(data):
        due = start_ns + position * BYTE_NS
        sleep_until(due)
        sock.send(bytes([value]))
        late.append(time.monotonic_ns() - due)
    return late


def send_frame(sock, plan, start_ns):
    """One frame at wire timing from start_ns, cut and with its lost bytes as planned;
    (its record entry, the lateness of its bytes, when its last byte was due)."""
    data = plan["bytes"]
    late, frame_pause, previous = [], 0, None
    at = start_ns
    for position, value in enumerate(data):
        if plan["cut_after"] and position == plan["cut_after"]:
            at += int(CUT_PAUSE_MS * 1e6)
        sleep_until(at)
        if position not in plan["dropped"]:
            sock.send(bytes([value]))
            lateness = time.monotonic_ns() - at
            late.append(lateness)
            if previous is not None:
                frame_pause = max(frame_pause, lateness - previous)
            previous = lateness
        at += BYTE_NS
    entry = {"bytes": data.hex(" "), "late_us": round(max(late, default=0) / 1e3, 1),
             "pause_us": round(frame_pause / 1e3, 1)}
    if plan["dropped"]:
        entry["dropped"] = list(plan["dropped"])
    if plan["cut_after"]:
        entry["cut_after"] = plan["cut_after"]
    return entry, late, at


def send_phases(sock, phases, shown, ack=False, say=lambda line: None):
    """Sends every phase, each frame byte at its wire time. A byte that is late goes out
    at once and the phase keeps its own clock: the next frames do not drift. With ack,
    each phase ends when the device shows its last frame's values (or ACK_WAIT_S have
    passed), then its silence. Returns the record."""
    record = []
    clock = time.monotonic_ns()
    origin = clock
    for p in phases:
        phase_start = clock + int((p["pause_s"] + (p["silence_s"] if ack else 0)) * 1e9)
        if ack and p["silence_s"]:
            sleep_until(phase_start)
            phase_start = time.monotonic_ns()
        period_ns = int(p["period_ms"] * 1e6)
        late, sent, noise = [], [], {}
        shift = 0
        for index, plan in enumerate(p["plans"]):
            if plan["noise"]:
                # The noise goes out from this frame's slot on; the frames wait.
                noise_start = phase_start + index * period_ns + shift
                late += send_bytes(sock, plan["noise"], noise_start)
                noise = {"before_frame": index, "bytes": plan["noise"].hex(" "),
                         "at_ms": round((noise_start - origin) / 1e6, 3)}
                shift += -(-len(plan["noise"]) * BYTE_NS // period_ns) * period_ns
            frame_start = phase_start + index * period_ns + shift
            entry, frame_late, _ = send_frame(sock, plan, frame_start)
            entry["at_ms"] = round((frame_start - origin) / 1e6, 3)
            late += frame_late
            sent.append(entry)
        clock = phase_start + len(p["plans"]) * period_ns + shift
        entry = {"name": p["name"], "period_ms": p["period_ms"], "pause_s": p["pause_s"],
                 "frames": sent, "lateness_us": lateness_summary(late)}
        if noise:
            entry["noise"] = noise
        if ack:
            last = [plan["bytes"] for plan in p["plans"] if not plan["dropped"]][-1]
            took = shown.wait_for(model.values(last), ACK_WAIT_S)
            entry["shown_after_ms"] = None if took is None else round(took * 1000, 1)
            say(f"{p['name']}: " + (f"shown after {entry['shown_after_ms']} ms" if took is not None
                                    else f"not shown within {ACK_WAIT_S:g} s (shown "
                                    f"{shown.sticks()}, sent {model.values(last)})"))
            clock = time.monotonic_ns() + int(PHASE_GAP_S * 1e9)
        record.append(entry)
    return record


TECHNICIAN_START = b"technician-start"
TECHNICIAN_STOP = b"technician-stop"
# How long the technician holds each position: ten frames, 20 ms apart.
HOLD_FRAMES = 10
# The longest the technician goes on without being told to stop.
TECHNICIAN_MOST_S = 900


def technician_round():
    """One round of the technician's movements: X to its minimum and its maximum, Y to
    its minimum and its maximum (the other stick centred), then both centred; each
    position held for HOLD_FRAMES frames."""
    positions = [(Y_CENTRE, 0x00), (Y_CENTRE, FULL), (0x00, X_CENTRE), (FULL, X_CENTRE),
                 (Y_CENTRE, X_CENTRE)]
    return [report_frame(y, x) for y, x in positions for _ in range(HOLD_FRAMES)]


def play_technician(sock, shown, seconds, say=lambda line: None):
    """Once the device asks for it within SECONDS, rounds of the technician's movements
    until it asks to stop; what happened, for the record."""
    if not shown.wait_asked(TECHNICIAN_START, seconds):
        return {"status": "never asked", "rounds": 0}
    say("the technician moves the sticks")
    rounds, period_ns = 0, 20_000_000
    clock, end = time.monotonic_ns(), time.monotonic() + TECHNICIAN_MOST_S
    frames = [frame_plan(f) for f in technician_round()]
    try:
        while not shown.was_asked(TECHNICIAN_STOP) and time.monotonic() < end:
            for plan in frames:
                send_frame(sock, plan, clock)
                clock += period_ns
            rounds += 1
    except OSError:
        return {"status": "the line closed", "rounds": rounds}
    status = "stopped by the device" if shown.was_asked(TECHNICIAN_STOP) else "not stopped"
    say(f"the technician stops after {rounds} rounds ({status})")
    return {"status": status, "rounds": rounds}


def lateness_summary(late_ns):
    ordered = sorted(late_ns)
    if not ordered:
        return {}

    def at(fraction):
        return round(ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] / 1e3, 1)
    return {"bytes": len(ordered), "mean": round(sum(ordered) / len(ordered) / 1e3, 1),
            "median": at(0.5), "p99": at(0.99), "max": round(ordered[-1] / 1e3, 1),
            "over_one_byte_time": sum(1 for v in ordered if v > BYTE_NS)}


def uart_main(argv):
    parser = argparse.ArgumentParser(prog="controller_sim --socket")
    parser.add_argument("--socket", required=True, help="qemu's unix socket of the UART")
    parser.add_argument("--report", help="also write the JSON record of the frames sent here")
    parser.add_argument("--name", default="uart", help="the line's name in the printed lines")
    parser.add_argument("--ack", action="store_true",
                        help="the device's schedule, each phase ending once the device "
                        "shows its last frame")
    parser.add_argument("--counts", default="500,625,1000",
                        help="frames sent every 20, 16 and 10 ms (without --ack)")
    parser.add_argument("--silence", type=float, default=11.5,
                        help="seconds without a byte before the last frames (without --ack)")
    parser.add_argument("--after", type=int, default=50,
                        help="frames after the silence (without --ack)")
    parser.add_argument("--wait", type=float, default=150,
                        help="seconds to wait for the socket and the start line")
    parser.add_argument("--seed", type=int, default=18, help="seed of the noise")
    parser.add_argument("--technician", type=float, default=0,
                        help="after the schedule, wait this long for the device to ask for "
                        "the technician's movements, and play them until it says stop")
    args = parser.parse_args(argv)
    counts = [int(c) for c in args.counts.split(",")]
    tag = f"controller ({args.name}):"

    def finish(status, note, phases=(), answer=b"", technician=None):
        fields = {"line": args.name, "status": note, "byte_ns": BYTE_NS,
                  "answer": answer.hex(" "), "phases": list(phases)}
        if technician is not None:
            fields["technician"] = technician
        record = json.dumps(fields, separators=(",", ":"))
        if args.report:
            with open(args.report, "w") as out:
                out.write(record + "\n")
        print(f"{tag} {note}", flush=True)
        print(f"{tag} record {record}", flush=True)
        return status

    set_timer_slack_ns(1000)
    started = time.monotonic()
    sock = connect(args.socket, args.wait)
    if sock is None:
        return finish(1, f"no socket at {args.socket}")
    if wait_for_start(sock, args.wait - (time.monotonic() - started)) is None:
        return finish(1, "the device never wrote its start line")
    print(f"{tag} start line after {time.monotonic() - started:.1f} s", flush=True)
    def say(line):
        print(f"{tag} {line}", flush=True)

    shown = Shown()
    shown.follow(sock)
    try:
        sock.send(ANSWER)
        phases = device_schedule(args.seed) if args.ack else schedule(counts, args.silence,
                                                                      args.after)
        record = send_phases(sock, phases, shown, args.ack, say)
    except OSError as error:
        return finish(1, f"the line closed during the schedule: {error}")
    for p in record:
        late = p["lateness_us"]
        say(f"{p['name']}: {len(p['frames'])} frames; bytes late by "
            f"{late['mean']} us on average, at most {late['max']} us")
    technician = play_technician(sock, shown, args.technician, say) if args.technician else None
    sock.close()
    return finish(0, "schedule sent", record, ANSWER, technician)


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("--"):
        return uart_main(sys.argv[1:])
    return pty_main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
