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
FRAME_LENGTH = 6
AXIS_Y_OFFSET, AXIS_X_OFFSET = 4, 5
CLAMP = 255
BYTE_US = 10 * 1e6 / 9600
# The simulator sends its last frame, both sticks centred, three times: the device stops
# recording when it sees it.
CLOSING = "sticks centred"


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
    frame: bytes
    values: tuple
    at_ms: float
    late_us: float
    pause_us: float  # the longest a byte came after the one before it, beyond the byte time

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
        for sent in phase["frames"]:
            data = bytes.fromhex(sent["bytes"])
            frames.append(Sent(phase["name"], data, stick_values(data), sent["at_ms"],
                               sent["late_us"], sent.get("pause_us", 0.0)))
    return frames


# --- What the device saw ----------------------------------------------------------------


def decoded_states(evdev_lines):
    """The stick values after each frame the bridge decoded, from a reader's event lines:
    a frame gives an axis-0 report, an axis-1 report or both, in that order (each with
    its own synchronisation), so an axis-0 report starts a frame and an axis-1 report
    ends one."""
    x, y = 0, 0
    states = []
    open_frame = False
    for line in evdev_lines:
        fields = line.split()
        if len(fields) != 4 or fields[0] != "event" or fields[1] != "3":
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


def read_lengths(trace_lines):
    """The results of pad_bridge's reads, from "sys_read -> 0xN" trace lines."""
    lengths = []
    for line in trace_lines:
        m = re.search(r"sys_read -> (0x[0-9a-f]+|-?\d+)", line)
        if m:
            value = int(m.group(1), 0)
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


# --- Matching ---------------------------------------------------------------------------


@dataclass
class Outcome:
    """Every sent frame's fate: decoded, superseded in its burst, or lost."""
    decoded: list = field(default_factory=list)  # per sent frame: True / False
    superseded: list = field(default_factory=list)  # per sent frame: True / False / None
    false_states: list = field(default_factory=list)  # decoded values no frame explains
    bursts_known: bool = False


def match(sent, states):
    """Walks the decoded states in order against the sent frames: each state must be the
    values of a frame at or after the one matched before."""
    decoded = [False] * len(sent)
    false_states = []
    at = 0
    for state in states:
        j = at
        while j < len(sent) and sent[j].values != state:
            j += 1
        if j == len(sent):
            false_states.append(state)
            continue
        decoded[j] = True
        at = j + 1
    return decoded, false_states


def superseded_frames(sent, lengths, lead=0):
    """Per sent frame: True when a later frame was completed by the same read (so the
    bridge decoded only that later one), from the lengths of the reads laid over the
    byte stream sent (lead bytes before the first frame). None for every frame when the
    reads do not add up to the stream."""
    total = lead + sum(len(s.frame) for s in sent)
    good = [n for n in lengths if n > 0]
    if sum(good) != total:
        return [None] * len(sent)
    read_of_end = []
    position, read_index, read_end = lead, 0, good[0] if good else 0
    for s in sent:
        position += len(s.frame)
        while position > read_end:
            read_index += 1
            read_end += good[read_index]
        read_of_end.append(read_index)
    return [k + 1 < len(sent) and read_of_end[k + 1] == read_of_end[k] for k in range(len(sent))]


def outcome(seen):
    """The Outcome for one boot, with the sent frames; raises the judge's Absent when an
    observation is missing, or returns (None, reason)."""
    record = load_record(seen.companion_log)
    if record is None:
        return None, None, "no record from the controller simulator"
    if record.get("status") != "schedule sent":
        return None, None, f"controller simulator: {record.get('status')}"
    sent = sent_frames(record)
    states = decoded_states(seen.lines("uart-evdev.log"))
    result = Outcome()
    result.decoded, result.false_states = match(sent, states)
    result.superseded = superseded_frames(sent, read_lengths(seen.lines("uart-reads.txt")),
                                          answer_length(record))
    result.bursts_known = all(s is not None for s in result.superseded)
    return sent, result, ""


@dataclass
class Figures:
    sent: int = 0
    decoded: int = 0
    superseded: int = 0  # a later frame completed in the same read
    off_timing: int = 0  # not decoded, and the simulator paused inside it
    lost: int = 0

    def text(self):
        return (f"{self.decoded} of {self.sent} decoded, {self.superseded} superseded in their "
                f"burst, {self.off_timing} not sent at wire timing, {self.lost} lost")


def phase_figures(sent, result, phase_test):
    """The figures over the frames whose phase name passes the test."""
    figures = Figures()
    for k, s in enumerate(sent):
        if not phase_test(s.phase):
            continue
        figures.sent += 1
        if result.decoded[k]:
            figures.decoded += 1
        elif result.superseded[k]:
            figures.superseded += 1
        elif s.off_wire_timing():
            figures.off_timing += 1
        else:
            figures.lost += 1
    return figures


# Superseded frames, and frames the simulator could not send at wire timing, must stay
# rare: at most this share of a phase each.
RARE_SHARE = 0.02


def judge_phase(phase_test, what):
    def judge(seen):
        sent, result, why = outcome(seen)
        if sent is None:
            return False, why
        figures = phase_figures(sent, result, phase_test)
        detail = f"{what}: {figures.text()}"
        if not result.bursts_known:
            detail += " (the reads do not add up to the bytes sent: bursts unknown)"
        if result.false_states:
            detail += f"; {len(result.false_states)} decoded values no frame sent, in order, " \
                      f"gives (first {result.false_states[0]})"
        ok = (figures.sent > 0 and figures.lost == 0 and not result.false_states and
              result.bursts_known and figures.superseded <= RARE_SHARE * figures.sent and
              figures.off_timing <= RARE_SHARE * figures.sent)
        return ok, detail
    return judge


def judge_rate(period_ms):
    """The frames sent every period_ms milliseconds."""
    name = f"every {period_ms} ms"
    return judge_phase(lambda p: p == name, name)


judge_flow_control_bytes = judge_phase(lambda p: p == "flow-control bytes",
                                       "frames holding 0x11 or 0x13")


def judge_after_silence(seen):
    """The frames after the silence are decoded, the last one too, and pad_bridge did
    time out meanwhile."""
    ok, detail = judge_phase(lambda p: p.startswith("after"), "after the silence")(seen)
    sent, result, _ = outcome(seen)
    if sent is not None and not any(result.decoded[k] for k, s in enumerate(sent)
                                    if s.phase == CLOSING):
        ok, detail = False, detail + "; the last frame (sticks centred) was not decoded"
    timeouts = sum(1 for l in seen.lines("uart-pad.log") if l == "cannot receive data")
    if timeouts == 0:
        return False, detail + "; pad_bridge never timed out (no \"cannot receive data\")"
    return ok, detail + f"; {timeouts} time-out(s)"


def judge_bytes(seen):
    """Every byte sent reached the driver and was read by pad_bridge."""
    record = load_record(seen.companion_log)
    if record is None or record.get("status") != "schedule sent":
        return False, "no record from the controller simulator"
    total = answer_length(record) + sum(len(bytes.fromhex(s["bytes"]))
                                        for p in record["phases"] for s in p["frames"])
    driver = seen.lines("uart-driver.txt")
    before, after = driver_rx(driver, "before"), driver_rx(driver, "after")
    lengths = read_lengths(seen.lines("uart-reads.txt"))
    read = sum(n for n in lengths if n > 0)
    received = None if before is None or after is None else after - before
    sizes = {}
    for n in lengths:
        sizes[n] = sizes.get(n, 0) + 1
    common = ", ".join(f"{n} bytes x {c}" for n, c in sorted(sizes.items(), key=lambda i: -i[1])[:4])
    detail = (f"{total} bytes sent, {received} received by the driver, {read} read in "
              f"{len(lengths)} reads ({common})")
    return received == total and read == total, detail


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
