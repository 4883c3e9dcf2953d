#!/usr/bin/python3
"""Simulated controller for pad_bridge.

Two ways to run it:

  controller_sim.py SECONDS HANGUP_AT COMMAND...
    Runs the given command (pad_bridge, possibly through an emulator) in its own mount
    namespace whose /dev is an empty tmpfs holding only a pseudo-terminal's slave as
    /dev/ttyS0 (so there is no /dev/uinput), sends it controller frames with moving stick
    bytes, prints what it logs with the time of each line, then hangs the line up and
    finally kills it.

  controller_sim.py --socket PATH [--name NAME] [--report FILE] [options]
    The controller on a real UART of the emulated device: connects to the unix socket
    that qemu serves for the UART, waits until the device writes the start line
    ("controller-start") on the line, answers with one byte (0x00), then sends the
    schedule of frames paced at 9600-baud wire timing (one byte every 10 bit times, a
    frame's six bytes back to back): frames every 20, 16 and 10 ms, frames holding the
    flow-control bytes 0x11 and 0x13, a silence longer than pad_bridge's receive
    time-out, frames again, and a last frame with both sticks at their centre. It prints
    how late its bytes went out, then, as its last line, "controller (NAME): record " and
    the JSON record of every frame it sent with its timing (also written to FILE with
    --report).

    A line that loses bytes: --drop N leaves out each frame byte with probability 1/N
    (drawn from --seed, so a run can be repeated); each frame's record then carries
    "dropped", the offsets of its bytes left out ([] for a frame that went out whole).
    --noise BYTES sends, in the middle of each phase at a steady rate (every 20, 16 and
    10 ms), a burst of that many random bytes between two frames, as a controller
    powering up might; the noise holds no frame (no 0xFE three bytes after a 0xFF, its
    neighbours included), takes whole frame periods of its own, and is recorded in its
    phase's "noise" ({"before_frame": index, "bytes": hex, "at_ms": ms}). --full-deflections adds a phase of frames with 0xFF in a stick byte (X, Y or
    both), one at a time and back to back, before the sticks are centred. The record's
    "line_faults" gives these options; without them the record is as before.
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
import time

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


def report_frame(y_raw, x_raw, byte1=0x00, byte2=0x00):
    """Header, two bytes the bridge ignores, trailer, Y, X."""
    return bytes([0xFF, byte1, byte2, 0xFE, y_raw, x_raw])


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


FULL = 0xFF


def full_deflection_frames():
    """Frames with 0xFF in X, in Y and in both, each between two frames without, then four
    back to back. Both sticks change at every frame, as everywhere in the schedule: a
    reader of the input device tells frames apart only by that."""
    plain = [report_frame(Y_RAW[k * 31 % len(Y_RAW)], X_RAW[k * 29 % len(X_RAW)])
             for k in range(8)]
    alone = [report_frame(0x40, FULL), report_frame(FULL, 0x40), report_frame(FULL, FULL)]
    frames = []
    for k, frame in enumerate(alone):
        frames += [plain[k], frame]
    back_to_back = [report_frame(0x40, FULL), report_frame(FULL, 0x40), report_frame(0x50, FULL),
                    report_frame(FULL, 0x50)]
    return frames + [plain[3]] + back_to_back + [plain[4]]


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


def schedule(counts, silence_s, after_count, full_deflections=False):
    """The phases: (name, period in ms, frames, pause in seconds before the phase)."""
    phases, first = [], 0
    for period_ms, count in zip((20, 16, 10), counts):
        frames, first = stream_frames(first, count)
        pause_s = ANSWER_LEAD_S if not phases else 0.2
        phases.append((f"every {period_ms} ms", period_ms, frames, pause_s))
    after, _ = stream_frames(first, after_count)
    taken = {(f[4], f[5]) for phase in phases for f in phase[2]} | {(f[4], f[5]) for f in after}
    phases.append(("flow-control bytes", 20, flow_control_frames(phases[-1][2][-1], taken), 0.2))
    phases.append((f"after {silence_s:g} s of silence", 20, after, silence_s))
    if full_deflections:
        phases.append(("full deflections", 20, full_deflection_frames(), 0.2))
    # Sent three times, so that the device sees the end even if one is lost; the copies
    # after the first change nothing.
    phases.append(("sticks centred", 20, [report_frame(Y_CENTRE, X_CENTRE)] * 3, 0.1))
    return phases


def real_time_priority():
    """The simulator's sleeps end on time even on a busy machine when it runs first:
    SCHED_FIFO, which only root may ask for. Returns what it got."""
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


def drain(sock):
    """Takes what the device wrote meanwhile (its start lines), without waiting."""
    while select.select([sock], [], [], 0)[0]:
        try:
            if not sock.recv(4096):
                return
        except OSError:
            return


def sleep_until(target_ns):
    # A long sleep ends a millisecond early and the rest is slept again: waking from a
    # long sleep is what comes late.
    delay = target_ns - time.monotonic_ns()
    if delay > 2_000_000:
        time.sleep((delay - 1_000_000) / 1e9)
        delay = target_ns - time.monotonic_ns()
    if delay > 0:
        time.sleep(delay / 1e9)


def send_phases(sock, phases, faults=None):
    """Sends every frame byte at its wire time. A byte that is late goes out at once and
    the schedule keeps its own clock: the next frames do not drift. faults, when given,
    holds the line's faults: "rng", "drop" (1/N, 0 for none) and "noise" (bytes per
    phase). Returns the record."""
    record = []
    clock = time.monotonic_ns()
    origin = clock
    last_bytes = b""
    for name, period_ms, frames, pause_s in phases:
        drain(sock)
        phase_start = clock + int(pause_s * 1e9)
        period_ns = period_ms * 1_000_000
        late = []
        sent = []
        noise = {}
        shift = 0
        for index, data in enumerate(frames):
            # Only the phases at a steady rate: a full deflection followed by noise
            # is taken for the remnant of a lost byte.
            noisy = faults and faults["noise"] and name.startswith("every ")
            if noisy and index == len(frames) // 2:
                # The noise goes out from this frame's slot on; the frames wait.
                burst = noise_bytes(faults["rng"], faults["noise"], last_bytes)
                noise_start = phase_start + index * period_ns
                for position, value in enumerate(burst):
                    sleep_until(noise_start + position * BYTE_NS)
                    sock.send(bytes([value]))
                last_bytes = burst
                noise = {"before_frame": index, "bytes": burst.hex(" "),
                         "at_ms": round((noise_start - origin) / 1e6, 3)}
                shift = -(-len(burst) * BYTE_NS // period_ns) * period_ns
            lost = drops(faults["rng"], faults["drop"], len(data)) if faults else []
            frame_start = phase_start + index * period_ns + shift
            frame_late = 0
            # The longest a byte of the frame came after the one before it, beyond the
            # byte time: on the wire, a pause inside the frame.
            frame_pause = 0
            previous_late = None
            for position, value in enumerate(data):
                due = frame_start + position * BYTE_NS
                sleep_until(due)
                if position in lost:
                    continue
                sock.send(bytes([value]))
                lateness = time.monotonic_ns() - due
                late.append(lateness)
                frame_late = max(frame_late, lateness)
                if previous_late is not None:
                    frame_pause = max(frame_pause, lateness - previous_late)
                previous_late = lateness
            entry = {"bytes": data.hex(" "), "at_ms": round((frame_start - origin) / 1e6, 3),
                     "late_us": round(frame_late / 1e3, 1),
                     "pause_us": round(frame_pause / 1e3, 1)}
            if faults and faults["drop"]:
                entry["dropped"] = lost
            sent.append(entry)
            last_bytes = bytes(v for at, v in enumerate(data) if at not in lost)
        clock = phase_start + len(frames) * period_ns + shift
        phase = {"name": name, "period_ms": period_ms, "pause_s": pause_s,
                 "frames": sent, "lateness_us": lateness_summary(late)}
        if noise:
            phase["noise"] = noise
        record.append(phase)
    return record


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
    parser = argparse.ArgumentParser(prog="controller_sim.py --socket")
    parser.add_argument("--socket", required=True, help="qemu's unix socket of the UART")
    parser.add_argument("--report", help="also write the JSON record of the frames sent here")
    parser.add_argument("--name", default="uart", help="the line's name in the printed lines")
    parser.add_argument("--counts", default="500,625,1000",
                        help="frames sent every 20, 16 and 10 ms")
    parser.add_argument("--silence", type=float, default=11.5,
                        help="seconds without a byte before the last frames")
    parser.add_argument("--after", type=int, default=50, help="frames after the silence")
    parser.add_argument("--wait", type=float, default=150,
                        help="seconds to wait for the socket and the start line")
    parser.add_argument("--drop", type=int, default=0, metavar="N",
                        help="leave out each frame byte with probability 1/N (0: none)")
    parser.add_argument("--noise", type=int, default=0, metavar="BYTES",
                        help="a burst of BYTES random bytes in the middle of each rate phase")
    parser.add_argument("--seed", type=int, default=18, help="seed of the drops and the noise")
    parser.add_argument("--full-deflections", action="store_true",
                        help="a phase of frames with 0xFF in a stick byte")
    args = parser.parse_args(argv)
    faulty = args.drop or args.noise or args.full_deflections
    faults = {"rng": random.Random(args.seed), "drop": args.drop, "noise": args.noise}
    counts = [int(c) for c in args.counts.split(",")]
    tag = f"controller ({args.name}):"

    def finish(status, note, phases=(), answer=b""):
        fields = {"line": args.name, "status": note, "byte_ns": BYTE_NS,
                  "answer": answer.hex(" "), "phases": list(phases)}
        if faulty:
            fields["line_faults"] = {"drop_one_in": args.drop, "noise_bytes": args.noise,
                                     "seed": args.seed,
                                     "full_deflections": args.full_deflections}
        record = json.dumps(fields, separators=(",", ":"))
        if args.report:
            with open(args.report, "w") as out:
                out.write(record + "\n")
        print(f"{tag} {note}", flush=True)
        print(f"{tag} record {record}", flush=True)
        return status

    set_timer_slack_ns(1000)
    print(f"{tag} paced at {real_time_priority()}", flush=True)
    started = time.monotonic()
    sock = connect(args.socket, args.wait)
    if sock is None:
        return finish(1, f"no socket at {args.socket}")
    if wait_for_start(sock, args.wait - (time.monotonic() - started)) is None:
        return finish(1, "the device never wrote its start line")
    print(f"{tag} start line after {time.monotonic() - started:.1f} s", flush=True)
    try:
        sock.send(ANSWER)
        phases = schedule(counts, args.silence, args.after, args.full_deflections)
        record = send_phases(sock, phases, faults if faulty else None)
    except OSError as error:
        return finish(1, f"the line closed during the schedule: {error}")
    sock.close()
    for phase in record:
        late = phase["lateness_us"]
        print(f"{tag} {phase['name']}: {len(phase['frames'])} frames; bytes late by "
              f"{late['mean']} us on average, median {late['median']}, 99 % within "
              f"{late['p99']}, at most {late['max']} us; "
              f"{late['over_one_byte_time']} of {late['bytes']} later than a byte time",
              flush=True)
    return finish(0, "schedule sent", record, ANSWER)


def main():
    if len(sys.argv) > 1 and sys.argv[1].startswith("--"):
        return uart_main(sys.argv[1:])
    return pty_main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
