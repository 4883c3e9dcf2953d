#!/usr/bin/python3
"""Judging pad_bridge on a real UART of the emulated device.

The controller simulator (pad_bridge/tools/controller_sim.py) records every frame it sent;
the guest (guest/uart.sh) exports the events a reader of uinput-gikey got, the
length of each read pad_bridge made, the driver's receive counters, pad_bridge's log and
the line settings read back on the driver. The checks in checks.py beside it call the
judging functions here with a boot's Observed record.

    uart_checks.py WORK [BOOT...]
        prints, for the UART boots of a finished run in WORK, the frames decoded of those
        sent in each phase, the superseded ones and the simulator's lateness
"""
import json
import os
import re
import sys
from dataclasses import dataclass, field


HEADER, TRAILER = 0xFF, 0xFE
FULL = 0xFF  # a stick byte at full deflection: the same value as a header
FRAME_LENGTH = 6
AXIS_Y_OFFSET, AXIS_X_OFFSET = 4, 5
CLAMP = 255
BYTE_US = 10 * 1e6 / 9600
# The simulator sends its last frame, both sticks centred, three times: the device stops
# recording when it sees it.
CLOSING = "sticks centred"
FULL_DEFLECTIONS = "full deflections"  # the phase of frames at full deflection


def scale(raw, centre, below, above):
    """The bridge's stick scaling: (raw - centre) x 126 / divisor, truncated toward 0,
    with -9..9 as 0; then the device's clamp to -255..255."""
    offset = raw - centre
    value = 0
    if offset:
        divisor = above if offset > 0 else below
        value = abs(offset) * 126 // divisor * (1 if offset > 0 else -1)
    if -9 <= value <= 9:
        value = 0
    return max(-CLAMP, min(CLAMP, value))


def stick_values(frame):
    """The (ABS_X, ABS_Y) values a reader sees for one frame."""
    return (scale(frame[AXIS_X_OFFSET], 128, 62, 54), scale(frame[AXIS_Y_OFFSET], 147, 69, 53))


# --- What the simulator sent ------------------------------------------------------------


@dataclass
class Sent:
    phase: str
    period_ms: int
    frame: bytes
    values: tuple
    at_ms: float
    late_us: float
    pause_us: float  # the longest a byte came after the one before it, beyond the byte time
    dropped: tuple = ()  # offsets of the frame's bytes the line lost
    noise_before: bytes = b""  # random bytes the line carried just before the frame

    @property
    def wire(self):
        """The frame's bytes as they went out on the line."""
        return bytes(v for at, v in enumerate(self.frame) if at not in self.dropped)

    def whole(self):
        return not self.dropped

    def full_deflection(self):
        return FULL in (self.frame[AXIS_Y_OFFSET], self.frame[AXIS_X_OFFSET])

    def off_wire_timing(self):
        """The simulator paused inside the frame for more than a byte time: on the wire,
        the controller broke the frame off, and the bridge may rightly drop it."""
        return self.pause_us > BYTE_US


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
            frames.append(Sent(phase["name"], phase["period_ms"], data, stick_values(data),
                               sent["at_ms"], sent["late_us"], sent.get("pause_us", 0.0),
                               tuple(sent.get("dropped", ())),
                               bytes.fromhex(noise["bytes"])
                               if noise.get("before_frame") == index else b""))
    return frames


def wire_length(record):
    """The bytes the simulator put on the line: its answer, the frames and the noise."""
    return answer_length(record) + sum(len(s.noise_before) + len(s.wire)
                                       for s in sent_frames(record))


# --- What the device saw ----------------------------------------------------------------


def decoded_states(evdev_lines, with_events=False):
    """The stick values after each frame the bridge decoded, from a reader's event lines:
    a frame gives an axis-0 report, an axis-1 report or both, in that order (each with
    its own synchronisation), so an axis-0 report starts a frame and an axis-1 report
    ends one. with_events: also, per state, the index among the event lines of its last
    axis report."""
    x, y = 0, 0
    states, last_events = [], []
    open_at = None
    events = [line.split() for line in evdev_lines if line.startswith("event ")]
    for index, fields in enumerate(events):
        if len(fields) != 4 or fields[1] != "3":
            continue
        code, value = int(fields[2]), int(fields[3])
        if code == 0:
            if open_at is not None:
                states.append((x, y))
                last_events.append(open_at)
            x, open_at = value, index
        elif code == 1:
            y, open_at = value, None
            states.append((x, y))
            last_events.append(index)
    if open_at is not None:
        states.append((x, y))
        last_events.append(open_at)
    return (states, last_events) if with_events else states


def read_lengths(trace_lines):
    """The results of pad_bridge's reads, from "sys_read -> 0xN" trace lines."""
    return [n for _, n in timed_reads(trace_lines)]


TRACE_TIME = r"\s(\d+\.\d+):\s+"
READ = re.compile(TRACE_TIME + r"sys_read -> (0x[0-9a-f]+|-?\d+)")
# The events pad_bridge writes to uinput-gikey: its only writes to a descriptor above 2.
EVENT_WRITE = re.compile(TRACE_TIME + r"sys_write\(fd: ([0-9a-f]+),")


def timed_reads(trace_lines):
    """(guest seconds, result) of each read pad_bridge made, from the syscall trace."""
    reads = []
    for line in trace_lines:
        m = READ.search(line)
        if m:
            value = int(m.group(2), 0)
            reads.append((float(m.group(1)),
                          value if value < 0x80000000 else value - 0x100000000))
    return reads


def event_writes(trace_lines):
    """The guest seconds of each event pad_bridge wrote to its input device."""
    return [float(m.group(1)) for m in map(EVENT_WRITE.search, trace_lines)
            if m and int(m.group(2), 16) > 2]


def driver_rx(driver_lines, when):
    """The driver's receive count of port 0 on the "driver before:" or "driver after:" line."""
    for line in driver_lines:
        if line.startswith(f"driver {when}:"):
            m = re.search(r"\brx:(\d+)", line)
            if m:
                return int(m.group(1))
    return None


# --- Matching ---------------------------------------------------------------------------

# A decoded frame must be reported within this much guest time of the read that completed
# it. A frame waits at most for its confirming byte or the join limit (19.4 ms at most)
# and a user notices a stick that lags by a few frames: 40 ms is two frames at 50 a second.
REPORT_AGE_LIMIT_MS = 40
# Frames the emulated UART still held when the scenario ended: more than this many and
# the run could not show how the bridge handles the end of the line.
NOT_DELIVERED_LIMIT = 3

# What became of each frame sent.
DECODED = "decoded"
SUPERSEDED = "superseded"  # a later frame completed in the same read: the later one wins
REPLACED = "replaced"  # a newer frame's values followed within one frame period
REPEAT = "repeat"  # the same values as the frame before it: nothing to report
OFF_TIMING = "off timing"  # the simulator paused inside it for more than a byte time
HIT = "hit"  # the line lost one of its bytes
UNCONFIRMED = "unconfirmed"  # a full deflection not followed by a header on the line
NOT_DELIVERED = "not delivered"  # the emulated UART never passed its last byte on
LOST = "lost"


@dataclass
class Outcome:
    """Every sent frame's fate and, for those decoded, how old its values were when they
    were reported (ms of guest time; None where the reports cannot be timed)."""
    fates: list = field(default_factory=list)
    ages_ms: list = field(default_factory=list)
    false_states: list = field(default_factory=list)  # (index of the frame before, values)
    bursts_known: bool = False
    timed: bool = False


def match(sent, states):
    """Walks the decoded states in order against the sent frames: each state must be the
    values of a frame at or after the one matched before. Returns per frame the index of
    its state (or None) and the states no frame explains, with the frame matched before."""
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


def frame_ends(sent, lead):
    """The line's stream position just past each frame's last byte sent."""
    ends, position = [], lead
    for s in sent:
        position += len(s.noise_before) + len(s.wire)
        ends.append(position)
    return ends


def unconfirmed(sent):
    """Per frame: a full deflection whose next byte on the line is not a header. Its bytes
    are those of a lost byte's remnant completed by the next frame's header, so the bridge
    rightly drops it."""
    result = []
    for k, s in enumerate(sent):
        following = (sent[k + 1].noise_before + sent[k + 1].wire)[:1] if k + 1 < len(sent) else b""
        result.append(s.full_deflection() and following != bytes([HEADER]))
    return result


def double_losses(sent):
    """Per frame: one of two bytes lost within a frame's length of each other on the line
    touches it. Such a pair can leave a remnant that a header completes into a frame no
    controller sent, and no rule on the bytes received can tell it from a real one."""
    lost, position = [], 0
    for k, s in enumerate(sent):
        position += len(s.noise_before)
        lost += [(position + offset, k) for offset in s.dropped]
        position += len(s.frame)
    touched = [False] * len(sent)
    for (a, ka), (b, kb) in zip(lost, lost[1:]):
        if b - a <= FRAME_LENGTH:
            touched[ka] = touched[kb] = True
    return touched


def read_of_positions(ends, reads):
    """Per stream position in ends, the index of the read that delivered it (None past
    the bytes read)."""
    found, k, read_end = [], 0, 0
    for end in ends:
        while k < len(reads) and read_end + reads[k][1] < end:
            read_end += reads[k][1]
            k += 1
        found.append(k if k < len(reads) else None)
    return found


def fates(sent, state_of, report_times, reads, read_of_end, delivered):
    """The fate of each frame, and the age of each decoded frame's report."""
    result, ages = [], []
    waits_in_vain = unconfirmed(sent)
    for k, s in enumerate(sent):
        read = read_of_end[k]
        age = None
        if state_of[k] is not None:
            fate = DECODED
            if report_times is not None and read is not None:
                age = (report_times[state_of[k]] - reads[read][0]) * 1000
        elif k > 0 and s.values == sent[k - 1].values and result[-1] in (DECODED, REPEAT):
            fate = REPEAT
        elif not s.whole():
            fate = HIT
        elif waits_in_vain[k]:
            fate = UNCONFIRMED
        elif read is None or k >= delivered:
            fate = NOT_DELIVERED if k >= delivered else LOST
        elif any(read_of_end[j] == read and sent[j].whole() for j in range(k + 1, len(sent))):
            fate = SUPERSEDED
        elif s.off_wire_timing():
            fate = OFF_TIMING
        else:
            fate = REPLACED if followed_within(k, sent, state_of, report_times, reads[read][0]) \
                else LOST
        result.append(fate)
        ages.append(age)
    return result, ages


def followed_within(k, sent, state_of, report_times, read_at):
    """A newer frame's values were reported within one frame period of the read that
    completed frame k."""
    if report_times is None:
        return False
    later = [report_times[state_of[j]] for j in range(k + 1, len(sent)) if state_of[j] is not None]
    return bool(later) and min(later) - read_at <= sent[k].period_ms / 1000


def outcome(seen):
    """(sent frames, Outcome, "") for one boot, or (None, None, reason); raises the
    judge's Absent when an observation is missing."""
    record = load_record(seen.companion_log)
    if record is None:
        return None, None, "no record from the controller simulator"
    if record.get("status") != "schedule sent":
        return None, None, f"controller simulator: {record.get('status')}"
    sent = sent_frames(record)
    event_lines = [l for l in seen.lines("uart-evdev.log") if l.startswith("event ")]
    states, last_events = decoded_states(event_lines, with_events=True)
    trace = seen.lines("uart-reads.txt")
    reads = [r for r in timed_reads(trace) if r[1] > 0]
    writes = event_writes(trace)
    lead = answer_length(record)
    ends = frame_ends(sent, lead)
    read_bytes = sum(n for _, n in reads)
    received = driver_bytes(seen)
    result = Outcome()
    # Bursts are known when the reads add up to what the driver received (or, where the
    # driver does not count, to a whole number of frames).
    result.bursts_known = bool(reads) and (read_bytes == received if received is not None
                                           else read_bytes in ends)
    result.timed = len(writes) == len(event_lines)
    report_times = [writes[i] for i in last_events] if result.timed else None
    state_of, false_states = match(sent, states)
    result.false_states = excuse_double_losses(sent, state_of, false_states)
    delivered = sum(1 for e in ends if e <= (received if received is not None else read_bytes))
    read_of_end = read_of_positions(ends, reads) if result.bursts_known else [None] * len(sent)
    result.fates, result.ages_ms = fates(sent, state_of, report_times, reads, read_of_end,
                                         delivered)
    return sent, result, ""


def excuse_double_losses(sent, state_of, false_states):
    """(frame matched before, values, excused) per value no frame explains: excused when
    two bytes lost close together touch a frame between the frames matched before and
    after it."""
    touched = double_losses(sent)
    marked = []
    for before, values in false_states:
        after = next((j for j in range(before + 1, len(sent)) if state_of[j] is not None),
                     len(sent) - 1)
        marked.append((before, values, any(touched[max(0, before):after + 1])))
    return marked


def driver_bytes(seen):
    """The bytes the driver received during the scenario, or None when not counted."""
    driver = seen.lines("uart-driver.txt")
    before, after = driver_rx(driver, "before"), driver_rx(driver, "after")
    return None if before is None or after is None else after - before


@dataclass
class Figures:
    counts: dict = field(default_factory=dict)  # fate -> frames
    sent: int = 0
    oldest_ms: float = 0.0
    last_reported: bool = True
    false_states: list = field(default_factory=list)
    excused_false: int = 0  # values no frame explains, after two bytes lost close together

    def count(self, fate):
        return self.counts.get(fate, 0)

    def text(self):
        shown = (SUPERSEDED, REPLACED, HIT, UNCONFIRMED, OFF_TIMING, NOT_DELIVERED, LOST)
        parts = [f"{self.count(DECODED) + self.count(REPEAT)} of {self.sent} decoded"]
        parts += [f"{self.count(f)} {f}" for f in shown if self.count(f)
                  or f in (SUPERSEDED, LOST)]
        if self.excused_false:
            parts.append(f"{self.excused_false} false after a double loss")
        return ", ".join(parts) + f"; reported within {self.oldest_ms:.1f} ms"


def phase_figures(sent, result, phase_test):
    """The figures over the frames whose phase name passes the test."""
    figures = Figures()
    indexes = [k for k, s in enumerate(sent) if phase_test(s.phase)]
    for k in indexes:
        figures.sent += 1
        figures.counts[result.fates[k]] = figures.count(result.fates[k]) + 1
        if result.ages_ms[k] is not None:
            figures.oldest_ms = max(figures.oldest_ms, result.ages_ms[k])
    if indexes:
        figures.last_reported = result.fates[indexes[-1]] in (DECODED, REPEAT, NOT_DELIVERED,
                                                              HIT, UNCONFIRMED)
        # A value no frame explains belongs to the phase of the frame after the last one
        # matched before it.
        mine = [(v, excused) for before, v, excused in result.false_states
                if min(before + 1, len(sent) - 1) in indexes]
        figures.false_states = [v for v, excused in mine if not excused]
        figures.excused_false = sum(1 for _, excused in mine if excused)
    return figures


# Frames the simulator could not send at wire timing must stay rare: at most this share
# of a phase.
RARE_SHARE = 0.02


def phase_faults(figures, result):
    """What a user would notice in one phase, or what made the run inconclusive."""
    faults = []
    if figures.sent == 0:
        faults.append("no frame sent")
    if not result.bursts_known:
        faults.append("the reads do not add up to the bytes received: bursts unknown")
    if not result.timed:
        faults.append("the reports cannot be timed: events read and written differ")
    if figures.count(LOST):
        faults.append(f"{figures.count(LOST)} delivered whole, never reported and not "
                      "followed by a newer frame within one frame period")
    if not figures.last_reported:
        faults.append("the last frame of the phase was not reported")
    if figures.oldest_ms > REPORT_AGE_LIMIT_MS:
        faults.append(f"a value reported {figures.oldest_ms:.1f} ms after its frame was read "
                      f"(the limit is {REPORT_AGE_LIMIT_MS} ms)")
    if figures.false_states:
        faults.append(f"{len(figures.false_states)} values no frame sent, in order, gives "
                      f"(first {figures.false_states[0]})")
    if figures.count(OFF_TIMING) > RARE_SHARE * figures.sent:
        faults.append("the simulator could not keep wire timing")
    not_delivered = result.fates.count(NOT_DELIVERED)
    if not_delivered > NOT_DELIVERED_LIMIT:
        faults.append(f"inconclusive: the emulated UART never delivered {not_delivered} frames")
    return faults


# A host that stalls the emulation for longer than this can by itself push a report past
# REPORT_AGE_LIMIT_MS: the timing checks' limit of host time (Check.host_limit_ms).
HOST_LIMIT_MS = REPORT_AGE_LIMIT_MS / 2


def judge_phase(phase_test, what):
    def judge(seen):
        sent, result, why = outcome(seen)
        if sent is None:
            return False, why
        figures = phase_figures(sent, result, phase_test)
        faults = phase_faults(figures, result)
        return not faults, f"{what}: {figures.text()}" + "".join(f"; {f}" for f in faults)
    return judge


def judge_rate(period_ms):
    """The frames sent every period_ms milliseconds."""
    name = f"every {period_ms} ms"
    return judge_phase(lambda p: p == name, name)


judge_flow_control_bytes = judge_phase(lambda p: p == "flow-control bytes",
                                       "frames holding 0x11 or 0x13")


def judge_after_silence(seen):
    """The frames after the silence and the last one are reported, and pad_bridge did
    time out meanwhile."""
    ok, detail = judge_phase(lambda p: p.startswith("after") or p == CLOSING,
                             "after the silence")(seen)
    timeouts = sum(1 for l in seen.lines("uart-pad.log") if l == "cannot receive data")
    if timeouts == 0:
        return False, detail + "; pad_bridge never timed out (no \"cannot receive data\")"
    return ok, detail + f"; {timeouts} time-out(s)"


def judge_lossy_line(seen):
    """Every frame on a line that loses bytes and carries noise: no value no frame sent
    (but after two bytes lost close together), every whole frame reported or superseded;
    and the line did lose bytes and carry noise, else nothing was tested."""
    ok, detail = judge_phase(lambda p: True, "every frame")(seen)
    record = load_record(seen.companion_log) or {}
    sent = sent_frames(record)
    lost = sum(len(s.dropped) for s in sent)
    noisy = sum(1 for s in sent if s.noise_before)
    detail += f"; {lost} bytes lost on the line, {noisy} bursts of noise"
    if not lost or not noisy:
        return False, detail + "; the line lost nothing or carried no noise: nothing tested"
    return ok, detail


def judge_full_deflections(seen):
    """The frames at full deflection (0xFF in a stick byte, the value of a header) are
    reported whenever a header followed them on the line."""
    ok, detail = judge_phase(lambda p: p == FULL_DEFLECTIONS, "full deflections")(seen)
    sent, result, _ = outcome(seen)
    reported = 0 if sent is None else sum(
        1 for s, fate in zip(sent, result.fates) if s.full_deflection() and fate == DECODED)
    if reported == 0:
        return False, detail + "; no full deflection was reported"
    return ok, detail + f"; {reported} full deflections reported"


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
    ok = read == received and 0 <= undelivered <= NOT_DELIVERED_LIMIT * FRAME_LENGTH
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
    """Lines with the decoded share of each phase and the simulator's lateness."""
    sent, result, why = outcome(seen)
    if sent is None:
        return [f"{seen.boot}: {why}"]
    lines = []
    for phase in dict.fromkeys(s.phase for s in sent if s.phase != CLOSING):
        figures = phase_figures(sent, result, lambda p: p == phase)
        lines.append(f"{seen.boot}: {phase}: {figures.text()}")
    record = load_record(seen.companion_log)
    for phase in record["phases"]:
        late = phase["lateness_us"]
        lines.append(f"{seen.boot}: controller lateness {phase['name']}: mean {late['mean']} us, "
                     f"median {late['median']}, p99 {late['p99']}, max {late['max']}")
    lines.append(f"{seen.boot}: {judge_bytes(seen)[1]}")
    return lines


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(here)), "device"))
    from devicecheck import observe, registry
    # The boots that run the UART scenario, as this folder's checks declare them.
    uart_boots = [b for b in registry.load([here]).boots if "pad_bridge/uart" in b.scenarios]
    work = os.path.abspath(sys.argv[1])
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
