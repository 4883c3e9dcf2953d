"""Canned observations of pad_bridge's UART boots, for the judges' tests: the simulator's
record of a schedule sent exactly on time, the reads and events of a bridge that decodes
the last whole frame of every read, and what the guest exports of them."""
import json

from devicecheck.observe import Observed
from pad_bridge.tools import controller_sim
from pad_bridge.tools import frames as model

from . import uart_checks

GOOD_STTY = """speed 9600 baud; line = 0;
intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D; eol = <undef>;
werase = ^W; lnext = ^V; flush = ^O; min = 1; time = 1;
-parenb -parodd -cmspar cs8 hupcl -cstopb cread clocal -crtscts
-ignbrk -brkint -ignpar -parmrk -inpck -istrip -inlcr -igncr -icrnl -ixon
-ixoff -iuclc -ixany -imaxbel -iutf8
-opost -olcuc -ocrnl -onlcr -onocr -onlret -ofill -ofdel nl0 cr0 tab0 bs0 vt0
-isig -icanon iexten -echo -echoe echok -echonl -noflsh -xcase -tostop -echoprt
"""
GOOD_PAD_LOG = ("fcntl=0", "fd->open=4", " FF 00", "cannot receive data")
BYTE_S = controller_sim.BYTE_NS / 1e9


def record_of(phases):
    """The record the simulator prints for these phases, sent exactly on time."""
    record, clock_ms = [], 0.0
    for p in phases:
        start_ms = clock_ms + (p["pause_s"] + p["silence_s"]) * 1000
        frames = []
        for k, plan in enumerate(p["plans"]):
            entry = {"bytes": plan["bytes"].hex(" "), "at_ms": start_ms + k * p["period_ms"],
                     "late_us": 0.0, "pause_us": 0.0}
            if plan["dropped"]:
                entry["dropped"] = list(plan["dropped"])
            if plan["cut_after"]:
                entry["cut_after"] = plan["cut_after"]
            frames.append(entry)
        entry = {"name": p["name"], "period_ms": p["period_ms"], "pause_s": p["pause_s"],
                 "frames": frames, "lateness_us": {"bytes": 6 * len(frames), "mean": 0,
                                                   "median": 0, "p99": 0, "max": 0,
                                                   "over_one_byte_time": 0}}
        noisy = [k for k, plan in enumerate(p["plans"]) if plan["noise"]]
        if noisy:
            entry["noise"] = {"before_frame": noisy[0],
                              "bytes": p["plans"][noisy[0]]["noise"].hex(" ")}
        record.append(entry)
        clock_ms = start_ms + len(frames) * p["period_ms"]
    return {"line": "test", "status": "schedule sent", "byte_ns": controller_sim.BYTE_NS,
            "answer": controller_sim.ANSWER.hex(" "), "phases": record}


def make_record(counts=(60, 60, 60), after=10, full_deflections=False, silence_s=11.5):
    """The record of the schedule sent after fixed pauses (the package boot's)."""
    return record_of(controller_sim.schedule(list(counts), silence_s, after, full_deflections))


def device_record():
    """The record of the UART boots' schedule (--ack)."""
    return record_of(controller_sim.device_schedule())


def companion_log(record, line="uart-test"):
    """The simulator's last lines, as the runner collects them."""
    return f"controller ({line}): {record['status']}\n" \
        f"controller ({line}): record {json.dumps(record)}\n"


def frames_of(record):
    return [bytes.fromhex(f["bytes"]) for p in record["phases"] for f in p["frames"]]


def cut(stream_length, sizes):
    """Read lengths: the answer to the start line alone, then the sizes in turn, repeated,
    over the frames, the last one what is left."""
    lengths, at, k = [len(controller_sim.ANSWER)], 0, 0
    while at < stream_length:
        n = min(sizes[k % len(sizes)], stream_length - at)
        lengths.append(n)
        at += n
        k += 1
    return lengths


def frame_ends(sent, lead):
    """The line's stream position just past each frame's last byte sent."""
    ends, position = [], lead
    for s in sent:
        position += len(s.noise_before) + len(s.wire)
        ends.append(position)
    return ends


def bridge(sent, lengths, skip=(), join=True):
    """Per read, the events of a bridge that decodes the last whole frame completed by
    that read (frames whose index is in skip are not decoded, as if lost; without join,
    only frames whose bytes all came in that read)."""
    ends = frame_ends(sent, len(controller_sim.ANSWER))
    per_read, x, y = [], 0, 0
    read_end, k = 0, 0
    for n in lengths:
        read_start, read_end = read_end, read_end + n
        last = None
        while k < len(sent) and ends[k] <= read_end:
            if sent[k].whole() and (join or ends[k] - model.FRAME_LENGTH >= read_start):
                last = k
            k += 1
        events = []
        if last is not None and last not in skip:
            nx, ny = sent[last].values
            if nx != x:
                events += [f"event 3 0 {nx}", "event 0 0 0"]
            if ny != y:
                events += [f"event 3 1 {ny}", "event 0 0 0"]
            x, y = nx, ny
        per_read.append(events)
    return per_read


def trace(lengths):
    """The syscall trace of those reads."""
    return [f"  pad_bridge-90  [000] .....  {1 + i * 0.001:.6f}: sys_read -> {n:#x}"
            for i, n in enumerate(lengths)]


# How qemu traces a byte becoming the guest's: entering the PL011's FIFO, read from the
# 16550A's receive buffer.
ARRIVALS = {"pl011": "pl011_put_fifo new char {value:#x} read_count now 1",
            "16550a": "serial_read read addr 0x00 val {value:#04x}"}


def fifo_trace(record, stalls=None, length=None, uart="pl011", before=b""):
    """qemu's trace of the bytes the simulator sent becoming the guest's, one byte time
    apart, the byte at each position of stalls that many microseconds later; only the
    first length bytes when given; bytes BEFORE first (what the trace may hold besides)."""
    stream, _ = uart_checks.wire_stream(record, uart_checks.sent_frames(record))
    lines, us = [], 1_798_869_005_254_993
    for at, value in enumerate(before + stream[:length]):
        us += round(BYTE_S * 1e6) + (stalls or {}).get(at - len(before), 0)
        lines.append(f"4242@{us // 1_000_000}.{us % 1_000_000:06d}:" +
                     ARRIVALS[uart].format(value=value))
    return "\n".join(lines) + "\n"


def text(lines):
    return ("\n".join(lines) + "\n").encode()


def phase_reads(record, sizes=None):
    """Read lengths of a device that reads each phase on its own (the phases end in
    silence): by default every frame whole, the noise before it in a read of its own and
    each cut frame in two; with sizes, each phase's bytes in reads of those sizes in turn."""
    lengths = [len(controller_sim.ANSWER)]
    sent = uart_checks.sent_frames(record)
    for name in dict.fromkeys(s.phase for s in sent):
        mine = [s for s in sent if s.phase == name]
        if sizes is not None:
            lengths += cut(sum(len(s.noise_before) + len(s.wire) for s in mine), sizes)[1:]
            continue
        for s in mine:
            if s.noise_before:
                lengths.append(len(s.noise_before))
            if s.cut_after:
                lengths += [s.cut_after, len(s.wire) - s.cut_after]
            else:
                lengths.append(len(s.wire))
    return lengths


def seen_with(record=None, lengths=None, per_read=None, rx=None, stty=GOOD_STTY,
              pad_log=GOOD_PAD_LOG, events=None, qemu_log=""):
    """A UART boot's observations: by default every frame arrives in its own read (a cut
    frame in two) and the bridge reports it at once; qemu_log is qemu's trace of the
    UART (none by default, as of the 16550A)."""
    record = record or device_record()
    total = uart_checks.wire_length(record) - len(controller_sim.ANSWER)
    lengths = lengths if lengths is not None else phase_reads(record)
    per_read = per_read if per_read is not None else bridge(uart_checks.sent_frames(record),
                                                           lengths)
    events = events if events is not None else [e for r in per_read for e in r]
    rx = len(controller_sim.ANSWER) + total if rx is None else rx
    seen = Observed(boot="uart-test", reached_end=True, qemu_log=qemu_log)
    seen.companion_log = companion_log(record)
    seen.exports = {
        "uart-stty.txt": (stty.encode(), {}),
        "uart-evdev.log": (text(["name uinput-gikey", "ready"] + events), {}),
        "uart-pad.log": (text(pad_log), {}),
        "uart-reads.txt": (text(trace(lengths)), {}),
        "uart-driver.txt": (text(["driver before: 0: uart:PL011 rev1 tx:0 rx:100",
                                  f"driver after: 0: uart:PL011 rev1 tx:17 rx:{100 + rx}"]), {}),
    }
    return seen


def canned():
    """What a UART boot of a device that behaved leaves: (exports by name, companion log)."""
    seen = seen_with()
    return {name: data for name, (data, _) in seen.exports.items()}, seen.companion_log
