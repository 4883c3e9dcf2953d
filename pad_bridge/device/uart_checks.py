"""Judging pad_bridge on a real UART of the emulated device.

The controller simulator (pad_bridge/tools/controller_sim.py, --ack) records every frame
it sent, phase by phase; each phase ends in silence until the device has shown its last
frame. The guest (guest/uart.sh) exports the events a reader of uinput-gikey got, the
length of each read pad_bridge made, the driver's receive counters, pad_bridge's log and
the line settings read back on the driver. The judges compare the values reported with
the frames sent, through the one model of a frame (pad_bridge.tools.frames), and judge
only what no host speed can change: no value that no frame carried (but a lost byte's
remnant that the bridge rightly took because the line it saw stalled after it, as qemu's
trace of the PL011's FIFO shows: a busy host held the byte back), values never back
to an older frame's, the last frame of every phase reported with its exact values, every
byte sent read. How late a value came is the host's figure here, and is proven on the
loop's own clock in the host tests (line_timing_test).

    python3 -m pad_bridge.device.uart_checks WORK [BOOT...]
        prints, for the UART boots of a finished run in WORK, the frames reported of
        those sent in each phase and the bytes read
"""
import json
import os
import re
import sys
from dataclasses import dataclass

from pad_bridge.tools import frames as model

# The simulator's phases, by name; CLOSING is its last frame, both sticks centred, sent
# three times: the device stops recording when it sees it.
CLOSING = "sticks centred"
FLOW_CONTROL = "flow-control bytes"
FULL_DEFLECTIONS = "full deflections"
CUT_FRAMES = "cut frames"
LOST_BYTES = "lost bytes"
AFTER_SILENCE = "after "


# --- What the simulator sent ------------------------------------------------------------


@dataclass
class Sent:
    phase: str
    frame: bytes
    values: tuple
    dropped: tuple = ()  # offsets of the frame's bytes the line lost
    noise_before: bytes = b""  # random bytes the line carried just before the frame
    cut_after: int = 0  # the bytes sent before a pause inside the frame (0: none)

    @property
    def wire(self):
        """The frame's bytes as they went out on the line."""
        return bytes(v for at, v in enumerate(self.frame) if at not in self.dropped)

    def whole(self):
        return not self.dropped

    def full_deflection(self):
        return model.full_deflection(self.frame)


RECORD = re.compile(r"controller \([^)]*\): record (\{.*\})$")


def load_record(companion_log):
    """The simulator's last line: "controller (NAME): record " and its JSON record."""
    for line in reversed(companion_log.splitlines()):
        m = RECORD.match(line)
        if m:
            try:
                return json.loads(m.group(1))
            except ValueError:
                return None
    return None


def answer_length(record):
    """The bytes the simulator sent before its frames (its answer to the start line)."""
    return len(bytes.fromhex(record.get("answer", "")))


def sent_frames(record):
    frames = []
    for phase in record.get("phases", []):
        noise = phase.get("noise", {})
        for index, sent in enumerate(phase["frames"]):
            data = bytes.fromhex(sent["bytes"])
            frames.append(Sent(phase["name"], data, model.values(data),
                               tuple(sent.get("dropped", ())),
                               bytes.fromhex(noise["bytes"])
                               if noise.get("before_frame") == index else b"",
                               sent.get("cut_after", 0)))
    return frames


def wire_length(record):
    """The bytes the simulator put on the line: its answer, the frames and the noise."""
    return answer_length(record) + sum(len(s.noise_before) + len(s.wire)
                                       for s in sent_frames(record))


def wire_stream(record, sent):
    """The bytes the simulator put on the line, in order, and where each frame's first
    byte sent is in them."""
    stream, starts = bytearray(bytes.fromhex(record.get("answer", ""))), []
    for s in sent:
        stream += s.noise_before
        starts.append(len(stream))
        stream += s.wire
    return bytes(stream), starts


# --- What the device saw ----------------------------------------------------------------


def decoded_states(evdev_lines):
    """The stick values after each frame the bridge decoded, from a reader's event lines:
    a frame gives an axis-0 report, an axis-1 report or both, in that order (each with
    its own synchronisation), so an axis-0 report starts a frame and an axis-1 report
    ends one."""
    x, y = 0, 0
    states = []
    open_frame = False
    for fields in (line.split() for line in evdev_lines if line.startswith("event ")):
        if len(fields) != 4 or fields[1] != "3":
            continue
        code, value = int(fields[2]), int(fields[3])
        if code == 0:
            if open_frame:
                states.append((x, y))
            x, open_frame = value, True
        elif code == 1:
            y, open_frame = value, False
            states.append((x, y))
    if open_frame:
        states.append((x, y))
    return states


READ = re.compile(r"\s(\d+\.\d+):\s+sys_read -> (0x[0-9a-f]+|-?\d+)")


def read_lengths(trace_lines):
    """The results of pad_bridge's reads, from the syscall trace's "sys_read -> 0xN"."""
    lengths = []
    for m in filter(None, map(READ.search, trace_lines)):
        value = int(m.group(2), 0)
        lengths.append(value if value < 0x80000000 else value - 0x100000000)
    return lengths


def driver_rx(driver_lines, when):
    """The driver's receive count of port 0 on the "driver before:" or "driver after:" line."""
    for line in driver_lines:
        if line.startswith(f"driver {when}:"):
            m = re.search(r"\brx:(\d+)", line)
            if m:
                return int(m.group(1))
    return None


def driver_bytes(seen):
    """The bytes the driver received during the scenario, or None when not counted."""
    driver = seen.lines("uart-driver.txt")
    before, after = driver_rx(driver, "before"), driver_rx(driver, "after")
    return None if before is None or after is None else after - before


# --- When each byte entered the emulated UART ------------------------------------------

# The bridge's quiet limit (kQuietLimitUs of pad_bridge/bridge.h, JoinLimitUs of a frame's
# five bytes): the missing byte's wire time (1042 us, rounded up), the UART's receive
# time-out of four byte times and the reader's scheduling margin of 10 ms. The judges'
# tests compile bridge.h against it.
QUIET_LIMIT_US = (1 + 4) * 1042 + 10_000
# qemu's traces of when each byte became the guest's, with -msg timestamp=on
# ("PID@SECONDS.MICROSECONDS:", the host's time of day; the guest's clock follows the
# host's while qemu runs, so the differences are the guest's), in order: the PL011's
# (-trace pl011_put_fifo), a byte entering its receive FIFO, which interrupts at once;
# the 16550A's (-trace serial_read), the driver reading a byte from its receive buffer
# register (offset 0), as the FIFO's trigger level or its time-out lets it.
ARRIVAL_EVENT = re.compile(r"^\d+@(\d+)\.(\d{6}):(?:pl011_put_fifo new char|"
                           r"serial_read read addr 0x00 val) 0x([0-9a-f]+)")
# The bytes around a remnant that place it in the trace: enough that frames sent more
# than once do not place it twice.
ARRIVAL_CONTEXT = 32


def uart_arrivals(trace_text):
    """The bytes that became the guest's, in order, and the microseconds of each."""
    events = [m for m in map(ARRIVAL_EVENT.match, trace_text.splitlines()) if m]
    return (bytes(int(m.group(3), 16) for m in events),
            [int(m.group(1)) * 1_000_000 + int(m.group(2)) for m in events])


def arrival_gap(arrivals, stream, at):
    """Microseconds between the arrivals of stream[at] and stream[at + 1], found in the
    trace by the bytes before them; None unless they are there exactly once (the trace
    may hold bytes the stream does not, such as a receive buffer emptied at an open)."""
    if at + 1 >= len(stream):
        return None
    window = stream[max(0, at + 1 - ARRIVAL_CONTEXT):at + 2]
    seen, times = arrivals
    found = seen.find(window)
    if found < 0 or seen.find(window, found + 1) >= 0:
        return None
    j = found + len(window) - 2
    return times[j + 1] - times[j]


def remnant_stall(sent, k, value, stream, starts, arrivals):
    """How long the emulated line stalled after the remnant of frame k (one that lost a
    byte) that decodes to value: the bytes left of the frame and the next frame's first
    ones, taken for a frame because the UART got the byte after them more than the quiet
    limit later: the line the bridge saw was quiet, whether qemu or the simulator (its
    record's pause_us) held the byte back. None when there is no such remnant, or the
    trace does not show it."""
    end = starts[k] + len(sent[k].wire)
    if not sent[k].dropped or k + 1 == len(sent) or starts[k + 1] != end:
        return None
    nxt = sent[k + 1]
    for i in range(starts[k], end):
        last = i + model.FRAME_LENGTH - 1  # the remnant's last byte, in the next frame
        q = last - starts[k + 1]
        window = stream[i:last + 1]
        if q < 0 or q + 1 >= len(nxt.wire):
            continue
        if not model.is_frame(window) or model.values(window) != value:
            continue
        stall = arrival_gap(arrivals, stream, last)
        if stall is not None and stall > QUIET_LIMIT_US:
            return stall
    return None


def stalls_of(seen, sent, record):
    """remnant_stall on this boot's trace of its UART (none without one)."""
    stream, starts = wire_stream(record, sent)
    arrivals = uart_arrivals(seen.qemu_log)
    return lambda k, value: remnant_stall(sent, k, value, stream, starts, arrivals)


# --- Matching ---------------------------------------------------------------------------

# Frames the emulated UART still held when the scenario ended: more than this many and
# the run could not show how the bridge handles the end of the line.
NOT_DELIVERED_LIMIT = 3


def match(sent, states):
    """Walks the decoded states in order against the sent frames: each state must be the
    values of a whole frame at or after the one matched before. Returns per frame the
    index of its state (or None) and, per state that no frame explains, (the frame matched
    before it, its values)."""
    state_of = [None] * len(sent)
    false_states = []
    at = 0
    for index, state in enumerate(states):
        j = at
        while j < len(sent) and (sent[j].values != state or not sent[j].whole()):
            j += 1
        if j == len(sent):
            false_states.append((at - 1, state))
            continue
        state_of[j] = index
        at = j + 1
    return state_of, false_states


def frames_cut_across_reads(sent, lead, lengths):
    """How many frames cut by a pause had their bytes split across two reads."""
    ends, position = [], lead
    for s in sent:
        position += len(s.noise_before)
        ends.append((position, position + len(s.wire), s.cut_after))
        position += len(s.wire)
    read_ends, total = set(), 0
    for n in lengths:
        if n > 0:
            total += n
            read_ends.add(total)
    return sum(1 for start, end, cut in ends if cut and any(start < e < end for e in read_ends))


def outcome(seen):
    """(sent frames, decoded states, record) for one boot, or (None, None, reason);
    raises the judge's Absent when an observation is missing."""
    record = load_record(seen.companion_log)
    if record is None:
        return None, None, "no record from the controller simulator"
    if record.get("status") != "schedule sent":
        return None, None, f"controller simulator: {record.get('status')}"
    events = [l for l in seen.lines("uart-evdev.log") if l.startswith("event ")]
    return sent_frames(record), decoded_states(events), record


def excused(false_states, state_of, stall):
    """The values no frame explains that are a lost byte's remnant taken after the
    emulated line stalled (stall(k, value): frame k's remnant, see remnant_stall), each
    remnant once: (the others, the stalls in microseconds)."""
    left, stalls, used = [], [], set()
    for before, value in false_states:
        # The remnant's frame comes after the frame matched before the value, its next
        # frame no later than the frame matched after it.
        after = next((j for j in range(before + 1, len(state_of)) if state_of[j] is not None),
                     len(state_of))
        for k in range(before + 1, after):
            us = None if k in used else stall(k, value)
            if us is not None:
                used.add(k)
                stalls.append(us)
                break
        else:
            left.append((before, value))
    return left, stalls


def phase_faults(sent, states, phase_test, stall=lambda k, value: None):
    """(what a user would notice in the phases that pass the test, the figures); stall
    tells the remnants the emulated line excuses (see excused)."""
    state_of, false_states = match(sent, states)
    indexes = [k for k, s in enumerate(sent) if phase_test(s.phase)]
    if not indexes:
        return ["no frame sent"], ""
    faults = []
    # A value no frame explains belongs to the phase of the frame after the last one
    # matched before it.
    false_states, stalls = excused(
        [(b, v) for b, v in false_states if min(b + 1, len(sent) - 1) in indexes], state_of,
        stall)
    mine = [v for _, v in false_states]
    older = {s.values for s in sent if s.whole()}
    back = [v for v in mine if v in older]
    false = [v for v in mine if v not in older]
    if false:
        faults.append(f"{len(false)} values no frame carried (first {false[0]})")
    if back:
        faults.append(f"{len(back)} times back to an older frame's values (first {back[0]})")
    for name in dict.fromkeys(sent[k].phase for k in indexes):
        # The last frame, or the first of the copies it ends with (they change nothing).
        whole = [k for k in indexes if sent[k].phase == name and sent[k].whole()]
        last = whole[-1]
        while last - 1 in whole and sent[last - 1].values == sent[last].values:
            last -= 1
        if state_of[last] is None:
            faults.append(f"the last frame of {name} ({sent[last].frame.hex(' ')}, values "
                          f"{sent[last].values}) was not reported")
    reported = sum(1 for k in indexes if state_of[k] is not None)
    figures = f"{reported} of {len(indexes)} frames reported"
    if stalls:
        figures += (f", {len(stalls)} remnant{'s' if len(stalls) > 1 else ''} taken after the "
                    f"emulated line stalled {', '.join(f'{us / 1000:.1f}' for us in stalls)} ms")
    return faults, figures


def judge_phase(phase_test, what, extra=None):
    """A judge of the phases that pass the test: extra(seen, sent, record) adds (faults,
    figures) of its own."""
    def judge(seen):
        sent, states, record = outcome(seen)
        if sent is None:
            return False, record
        faults, figures = phase_faults(sent, states, phase_test, stalls_of(seen, sent, record))
        if extra is not None:
            more_faults, more = extra(seen, sent, record)
            faults += more_faults
            figures += more
        return not faults, f"{what}: {figures}" + "".join(f"; {f}" for f in faults)
    return judge


def named(name):
    return lambda phase: phase == name


def cut_figures(seen, sent, record):
    cut = frames_cut_across_reads(sent, answer_length(record),
                                  read_lengths(seen.lines("uart-reads.txt")))
    return [], f", {cut} cut across two reads"


def lost_figures(seen, sent, record):
    mine = [s for s in sent if s.phase == LOST_BYTES]
    lost = sum(len(s.dropped) for s in mine)
    noisy = sum(1 for s in mine if s.noise_before)
    figures = f", {lost} bytes lost on the line, {noisy} bursts of noise"
    if not lost or not noisy:
        return ["the line lost nothing or carried no noise: nothing tested"], figures
    return [], figures


def timeouts(seen, sent, record):
    count = sum(1 for l in seen.lines("uart-pad.log") if l == "cannot receive data")
    if count == 0:
        return ["pad_bridge never timed out (no \"cannot receive data\")"], ""
    return [], f", {count} time-out(s)"


judge_every_20ms = judge_phase(named("every 20 ms"), "every 20 ms")
judge_every_10ms = judge_phase(named("every 10 ms"), "every 10 ms")
judge_back_to_back = judge_phase(named("back to back"), "back to back")
judge_flow_control_bytes = judge_phase(named(FLOW_CONTROL), "frames holding 0x11 or 0x13")
judge_full_deflections = judge_phase(named(FULL_DEFLECTIONS), FULL_DEFLECTIONS)
judge_cut_frames = judge_phase(named(CUT_FRAMES), "frames cut by a pause", cut_figures)
judge_lost_bytes = judge_phase(named(LOST_BYTES), "frames among lost bytes and noise",
                               lost_figures)
# The frames after the silence and the last one are reported, and pad_bridge did time
# out meanwhile.
judge_after_silence = judge_phase(lambda p: p.startswith(AFTER_SILENCE) or p == CLOSING,
                                  "after the silence", timeouts)


def judge_bytes(seen):
    """Every byte the driver received was read by pad_bridge, and the emulated UART passed
    on every byte sent but the few of its last frames (the end of the line)."""
    record = load_record(seen.companion_log)
    if record is None or record.get("status") != "schedule sent":
        return False, "no record from the controller simulator"
    total = wire_length(record)
    received = driver_bytes(seen)
    lengths = read_lengths(seen.lines("uart-reads.txt"))
    read = sum(n for n in lengths if n > 0)
    sizes = {}
    for n in lengths:
        sizes[n] = sizes.get(n, 0) + 1
    common = ", ".join(f"{n} bytes x {c}" for n, c in sorted(sizes.items(), key=lambda i: -i[1])[:4])
    detail = (f"{total} bytes sent, {received} received by the driver, {read} read in "
              f"{len(lengths)} reads ({common})")
    if received is None:
        return False, detail + "; the driver's counts are missing"
    undelivered = total - received
    if undelivered:
        detail += f"; {undelivered} never delivered by the emulated UART"
    ok = read == received and 0 <= undelivered <= NOT_DELIVERED_LIMIT * model.FRAME_LENGTH
    return ok, detail


# The line as pad_bridge sets it up: 9600 baud, 8 data bits, no parity, one stop bit, the
# receiver on and no modem control, raw (no signals, no canonical input, no echo, no
# input or output translation) and no flow control of either kind.
LINE_WANTED = ("cs8", "-parenb", "-cstopb", "cread", "clocal", "-crtscts", "-ixon", "-ixoff",
               "-ixany", "-icanon", "-isig", "-echo", "-echoe", "-icrnl", "-inlcr", "-igncr",
               "-istrip", "-opost")


def judge_line(seen):
    text = seen.text("uart-stty.txt")
    words = set(re.split(r"[\s;]+", text))
    speed = re.search(r"speed (\d+) baud", text)
    wrong = [w for w in LINE_WANTED if w not in words]
    if speed is None or speed.group(1) != "9600":
        wrong.insert(0, f"speed {speed.group(1) if speed else '?'}")
    vmin = re.search(r"\bmin = (\d+)", text)
    if vmin is None or vmin.group(1) != "1":
        wrong.append(f"min = {vmin.group(1) if vmin else '?'}")
    return not wrong, "not as set up: " + " ".join(wrong)


# --- The figures of a run, for people ---------------------------------------------------


def figures(seen):
    """Lines with the frames reported in each phase, how long the device took to show
    each phase's last frame (host time) and the bytes read."""
    sent, states, record = outcome(seen)
    if sent is None:
        return [f"{seen.boot}: {record}"]
    lines = []
    for phase in record["phases"]:
        faults, counts = phase_faults(sent, states, named(phase["name"]),
                                      stalls_of(seen, sent, record))
        shown = phase.get("shown_after_ms", "-")
        lines.append(f"{seen.boot}: {phase['name']}: {counts}; shown after {shown} ms"
                     + "".join(f"; {f}" for f in faults))
    lines.append(f"{seen.boot}: {judge_bytes(seen)[1]}")
    return lines


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    from devicecheck import observe, registry
    here = os.path.dirname(os.path.abspath(__file__))
    # The boots that run the UART scenario, as this folder's checks declare them.
    uart_boots = [b for b in registry.load([here]).boots if "pad_bridge/uart" in b.scenarios]
    work = sys.argv[1]
    names = sys.argv[2:] or [b.name for b in uart_boots]
    for boot in uart_boots:
        if boot.name in names:
            try:
                print("\n".join(figures(observe.observe(work, boot))))
            except observe.Absent as gone:
                print(f"{boot.name}: {gone}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
