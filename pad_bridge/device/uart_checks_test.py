#!/usr/bin/python3
"""The UART checks' judge on canned observations: a line on which every frame arrives in
reads of any size and the bridge decodes the last complete frame of each read passes;
frames lost, swallowed bytes, values no frame gave, frames out of order, superseded frames
beyond their share, a missed time-out and wrong line settings each fail their check."""
import json
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(os.path.dirname(here), "tools"),
                os.path.join(os.path.dirname(os.path.dirname(here)), "device")]
import controller_sim  # noqa: E402
import uart_checks  # noqa: E402
from devicecheck.observe import Absent, Observed  # noqa: E402

GOOD_STTY = """speed 9600 baud; line = 0;
intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D; eol = <undef>;
werase = ^W; lnext = ^V; flush = ^O; min = 1; time = 1;
-parenb -parodd -cmspar cs8 hupcl -cstopb cread clocal -crtscts
-ignbrk -brkint -ignpar -parmrk -inpck -istrip -inlcr -igncr -icrnl -ixon
-ixoff -iuclc -ixany -imaxbel -iutf8
-opost -olcuc -ocrnl -onlcr -onocr -onlret -ofill -ofdel nl0 cr0 tab0 bs0 vt0
-isig -icanon iexten -echo -echoe echok -echonl -noflsh -xcase -tostop -echoprt
"""

JUDGES = {
    "line": uart_checks.judge_line,
    "bytes": uart_checks.judge_bytes,
    "20ms": uart_checks.judge_rate(20),
    "16ms": uart_checks.judge_rate(16),
    "10ms": uart_checks.judge_rate(10),
    "flow": uart_checks.judge_flow_control_bytes,
    "silence": uart_checks.judge_after_silence,
}


BYTE_S = controller_sim.BYTE_NS / 1e9
def make_record(counts=(60, 60, 60), after=10, full_deflections=False, silence_s=11.5):
    """The record the simulator prints, for a schedule sent exactly on time."""
    phases, clock_ms = [], 0.0
    for name, period_ms, frames, pause_s in controller_sim.schedule(list(counts), silence_s,
                                                                    after, full_deflections):
        start_ms = clock_ms + pause_s * 1000
        phases.append({"name": name, "period_ms": period_ms, "pause_s": pause_s,
                       "frames": [{"bytes": f.hex(" "), "at_ms": start_ms + k * period_ms,
                                   "late_us": 0.0} for k, f in enumerate(frames)],
                       "lateness_us": {"bytes": 6 * len(frames), "mean": 0, "median": 0,
                                       "p99": 0, "max": 0, "over_one_byte_time": 0}})
        clock_ms = start_ms + len(frames) * period_ms
    return {"line": "test", "status": "schedule sent", "byte_ns": controller_sim.BYTE_NS,
            "answer": controller_sim.ANSWER.hex(" "), "phases": phases}


def companion_log(record, line="uart-test"):
    """The simulator's last lines, as the runner collects them."""
    return f"controller ({line}): {record['status']}\n" \
        f"controller ({line}): record {json.dumps(record)}\n"


def frames_of(record):
    return [bytes.fromhex(f["bytes"]) for p in record["phases"] for f in p["frames"]]


def byte_times(record):
    """The guest second at which each byte on the line reaches the driver (the answer to
    the start line comes a second before the first frame; noise just before its frame)."""
    times = [0.0] * len(controller_sim.ANSWER)
    for s in uart_checks.sent_frames(record):
        start = 1 + s.at_ms / 1000
        times += [start - (len(s.noise_before) - k) * BYTE_S for k in range(len(s.noise_before))]
        times += [start + (k + 1) * BYTE_S for k in range(len(s.wire))]
    return times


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


def bridge(sent, lengths, skip=(), join=True):
    """Per read, the events of a bridge that decodes the last whole frame completed by
    that read (frames whose index is in skip are not decoded, as if lost; without join,
    only frames whose bytes all came in that read)."""
    ends = uart_checks.frame_ends(sent, len(controller_sim.ANSWER))
    per_read, x, y = [], 0, 0
    read_end, k = 0, 0
    for n in lengths:
        read_start, read_end = read_end, read_end + n
        last = None
        while k < len(sent) and ends[k] <= read_end:
            if sent[k].whole() and (join or ends[k] - 6 >= read_start):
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


def trace(record, lengths, per_read, delay_s=()):
    """The syscall trace of those reads, each returning when its last byte arrived (plus
    delay_s[i] for read i, a bridge scheduled late), and of the events each read gave."""
    times, lines, at = byte_times(record), [], 0
    for i, n in enumerate(lengths):
        at += n
        t = times[min(at, len(times)) - 1] + (delay_s[i] if i < len(delay_s) else 0)
        lines.append(f"  pad_bridge-90  [000] .....  {t:.6f}: sys_read -> {n:#x}")
        lines += [f"  pad_bridge-90  [000] .....  {t + 0.0001:.6f}: sys_write(fd: 4, "
                  f"buf: 7ec0, count: 10)" for _ in per_read[i]] if i < len(per_read) else []
    return lines


def text(lines):
    return ("\n".join(lines) + "\n").encode()


def seen_with(record=None, lengths=None, per_read=None, rx=None, stty=GOOD_STTY,
              pad_log=("fcntl=0", "fd->open=4", " FF 00", "cannot receive data"),
              events=None, delay_s=()):
    """A UART boot's observations: by default every frame arrives in its own read and the
    bridge reports it at once."""
    record = record or make_record()
    total = uart_checks.wire_length(record) - len(controller_sim.ANSWER)
    lengths = lengths if lengths is not None else cut(total, [6])
    per_read = per_read if per_read is not None else bridge(uart_checks.sent_frames(record),
                                                           lengths)
    events = events if events is not None else [e for r in per_read for e in r]
    rx = len(controller_sim.ANSWER) + total if rx is None else rx
    seen = Observed(boot="uart-test", reached_end=True)
    seen.companion_log = companion_log(record)
    seen.exports = {
        "uart-stty.txt": (stty.encode(), {}),
        "uart-evdev.log": (text(["name uinput-gikey", "ready"] + events), {}),
        "uart-pad.log": (text(pad_log), {}),
        "uart-reads.txt": (text(trace(record, lengths, per_read, delay_s)), {}),
        "uart-driver.txt": (text(["driver before: 0: uart:PL011 rev1 tx:0 rx:100",
                                  f"driver after: 0: uart:PL011 rev1 tx:17 rx:{100 + rx}"]), {}),
    }
    return seen


def canned():
    """What a UART boot of a device that behaved leaves: (exports by name, companion log)."""
    seen = seen_with()
    return {name: data for name, (data, _) in seen.exports.items()}, seen.companion_log


def failing(seen):
    return {name for name, judge in JUDGES.items() if not judge(seen)[0]}


class Decoding(unittest.TestCase):
    def test_stick_values_follow_the_bridge_scaling_and_the_clamp(self):
        cases = [(0, 128, -255), (2, 128, -255), (122, 128, -12), (123, 128, -10),
                 (124, 128, 0), (132, 128, 0), (133, 128, 11), (238, 128, 255),
                 (0, 147, -255), (7, 147, -255), (141, 147, -10), (151, 147, 0),
                 (152, 147, 11), (254, 147, 254), (255, 147, 255)]
        for raw, centre, want in cases:
            with self.subTest(raw=raw, centre=centre):
                frame = bytes([0xFF, 0, 0, 0xFE, raw if centre == 147 else 147,
                               raw if centre == 128 else 128])
                x, y = uart_checks.stick_values(frame)
                self.assertEqual(x if centre == 128 else y, want)

    def test_states_from_events_one_or_both_axes(self):
        lines = ["event 3 0 5", "event 0 0 0", "event 3 1 7", "event 0 0 0",
                 "event 3 1 9", "event 0 0 0", "event 3 0 -4", "event 0 0 0",
                 "event 3 0 -6", "event 0 0 0"]
        self.assertEqual(uart_checks.decoded_states(lines), [(5, 7), (5, 9), (-4, 9), (-6, 9)])

    def test_reads_and_event_writes_from_the_trace(self):
        lines = ["# tracer: nop", "  pad_bridge-90 [000] ..... 1.000000: sys_read -> 0x6",
                 "  pad_bridge-90 [000] ..... 1.000100: sys_write(fd: 4, buf: 7e, count: 10)",
                 "  pad_bridge-90 [000] ..... 1.100000: sys_read -> 0x63",
                 "  pad_bridge-90 [000] ..... 1.100100: sys_write(fd: 1, buf: 7e, count: 13)",
                 "  pad_bridge-90 [000] ..... 1.100200: sys_write(fd: a, buf: 7e, count: 10)",
                 "  pad_bridge-90 [000] ..... 1.200000: sys_read -> 0xfffffff5"]
        self.assertEqual(uart_checks.read_lengths(lines), [6, 99, -11])
        self.assertEqual(uart_checks.timed_reads(lines)[1], (1.1, 99))
        self.assertEqual(uart_checks.event_writes(lines), [1.0001, 1.1002])

    def test_schedule_sticks_change_at_every_frame_and_pairs_never_repeat(self):
        frames = frames_of(make_record((500, 625, 1000), 50))
        values = [uart_checks.stick_values(f) for f in frames]
        # The last frame, both sticks centred, comes three times.
        self.assertEqual(values[-3:], [(0, 0)] * 3)
        values = values[:-2]
        for a, b in zip(values, values[1:]):
            self.assertNotEqual(a[0], b[0])
            self.assertNotEqual(a[1], b[1])
        self.assertEqual(len(set(values)), len(values))
        self.assertNotIn((0, 0), values[:-1])
        flow = [f for p in make_record()["phases"] if p["name"] == "flow-control bytes"
                for f in p["frames"]]
        self.assertTrue(all({0x11, 0x13} & set(bytes.fromhex(f["bytes"])) for f in flow))
        # With full deflections too, both sticks change at every frame.
        values = [uart_checks.stick_values(f) for f in frames_of(make_record(full_deflections=True))]
        values = values[:-2]
        self.assertTrue(all(a[0] != b[0] and a[1] != b[1] for a, b in zip(values, values[1:])))


def events_of(per_read):
    return [e for r in per_read for e in r]


class Judge(unittest.TestCase):
    def setUp(self):
        self.record = make_record()
        self.frames = frames_of(self.record)
        self.sent = uart_checks.sent_frames(self.record)
        self.total = 6 * len(self.frames)

    def test_a_line_that_delivers_every_frame_passes_whatever_the_read_sizes(self):
        for sizes in ([6], [1], [1, 2, 3], [4, 2], [5, 1, 6], [2, 4, 3, 3]):
            with self.subTest(sizes=sizes):
                self.assertEqual(failing(seen_with(self.record, cut(self.total, sizes))), set())

    def test_superseded_frames_are_counted_not_failed(self):
        # A late bridge gets two, or many, frames in one read: the last one wins.
        for sizes, superseded in (([12], 30), ([60], 54), ([6, 6, 6, 18], 20)):
            with self.subTest(sizes=sizes):
                ok, detail = JUDGES["20ms"](seen_with(self.record, cut(self.total, sizes)))
                self.assertTrue(ok, detail)
                self.assertRegex(detail, rf"\b{superseded} superseded")

    def test_a_frame_really_lost_fails_its_phase_only(self):
        lengths = cut(self.total, [1, 2, 3])
        for index, phase in ((5, "20ms"), (65, "16ms"), (150, "10ms"), (185, "flow"),
                             (len(self.frames) - 5, "silence")):
            with self.subTest(phase=phase):
                seen = seen_with(self.record, lengths, bridge(self.sent, lengths, {index}))
                self.assertEqual(failing(seen), {phase})
                self.assertIn("1 lost", JUDGES[phase](seen)[1])

    def test_a_frame_dropped_by_a_late_reader_passes_when_the_next_follows_at_once(self):
        # The bridge wakes 15 ms late for frame 6's tail (read 14, with the head of frame
        # 7): it drops frame 6 and reports frame 7 at the next read, 4 ms later, within a
        # frame period of frame 6's read.
        lengths = [1] + [3, 3] * 6 + [3, 5, 4] + cut(self.total - 48, [3])[1:]
        per_read = bridge(self.sent, lengths, skip={6})
        delay = [0.0] * len(lengths)
        delay[14] = delay[15] = 0.015
        ok, detail = JUDGES["20ms"](seen_with(self.record, lengths, per_read, delay_s=delay))
        self.assertTrue(ok, detail)
        self.assertIn("1 replaced", detail)
        # Without a newer frame within the period it is a loss (frames 7 and 8 dropped too:
        # frame 9 comes 29 ms after frame 6's read).
        per_read = bridge(self.sent, lengths, skip={6, 7, 8})
        self.assertFalse(JUDGES["20ms"](seen_with(self.record, lengths, per_read,
                                                  delay_s=delay))[0])

    def test_a_bridge_that_does_not_join_frames_cut_across_reads_fails(self):
        lengths = cut(self.total, [1, 2, 3])
        seen = seen_with(self.record, lengths, bridge(self.sent, lengths, join=False))
        self.assertEqual(failing(seen), {"20ms", "16ms", "10ms", "flow", "silence"})

    def test_a_value_reported_late_fails_its_phase(self):
        lengths = cut(self.total, [6])
        per_read = bridge(self.sent, lengths)
        # The events of read 71 (frame 69, every 16 ms) written 60 ms after the read.
        seen = seen_with(self.record, lengths, per_read)
        trace_lines = seen.lines("uart-reads.txt")
        at = [i for i, l in enumerate(trace_lines) if "sys_read" in l][71]
        for j in range(at + 1, at + 1 + len(per_read[71])):
            t = float(trace_lines[at].split()[3].rstrip(":")) + 0.06
            trace_lines[j] = f"  pad_bridge-90  [000] .....  {t:.6f}: sys_write(fd: 4, buf: 0)"
        seen.exports["uart-reads.txt"] = (text(trace_lines), {})
        self.assertEqual(failing(seen), {"16ms"})
        self.assertIn("reported 60.", JUDGES["16ms"](seen)[1])

    def test_bytes_the_emulated_uart_never_delivered_are_accounted_for(self):
        # The last 2 bytes stayed inside the emulator: the last copy of the last frame is
        # not delivered; every check passes and says so.
        lengths = cut(self.total - 2, [6])
        seen = seen_with(self.record, lengths, rx=self.total - 2 + 1)
        self.assertEqual(failing(seen), set())
        self.assertIn("2 never delivered", JUDGES["bytes"](seen)[1])
        # Four frames and more are inconclusive.
        lengths = cut(self.total - 24, [6])
        seen = seen_with(self.record, lengths, rx=self.total - 24 + 1)
        self.assertIn("bytes", failing(seen))
        ok, detail = JUDGES["silence"](seen)
        self.assertFalse(ok)
        self.assertIn("inconclusive", detail)

    def test_bytes_the_bridge_never_read_fail(self):
        lengths = cut(self.total - 6, [6])
        seen = seen_with(self.record, lengths)
        self.assertIn("bytes", failing(seen))

    def test_swallowed_flow_control_bytes_fail_the_bytes_and_the_frames(self):
        # The line discipline takes 0x11 and 0x13 for itself (IXON kept): the reads come
        # up short and every frame holding them is gone.
        kept = [bytes(b for b in f if b not in (0x11, 0x13)) for f in self.frames]
        lengths = [1] + [len(f) for f in kept]
        skip = {k for k, f in enumerate(self.frames) if len(kept[k]) < 6}
        per_read = bridge(self.sent, cut(self.total, [6]), skip)
        seen = seen_with(self.record, lengths, per_read, rx=1 + self.total)
        bad = failing(seen)
        self.assertIn("bytes", bad)
        self.assertIn("flow", bad)
        self.assertIn("bursts unknown", JUDGES["flow"](seen)[1])

    def test_values_no_frame_gave_fail_their_phase_only(self):
        # A shortened frame decoded with the next header as its X byte: full deflection.
        per_read = bridge(self.sent, cut(self.total, [6]))
        per_read[20] = ["event 3 0 255", "event 0 0 0"] + per_read[20]
        seen = seen_with(self.record, per_read=per_read)
        self.assertEqual(failing(seen), {"20ms"})
        self.assertIn("values no frame sent", JUDGES["20ms"](seen)[1])

    def test_frames_out_of_order_fail(self):
        events = events_of(bridge(self.sent, cut(self.total, [6])))
        events[8:16], events[16:24] = events[16:24], events[8:16]
        self.assertIn("20ms", failing(seen_with(self.record, events=events)))

    def test_events_that_cannot_be_timed_fail(self):
        per_read = bridge(self.sent, cut(self.total, [6]))
        seen = seen_with(self.record, per_read=per_read,
                         events=events_of(per_read) + ["event 3 0 5", "event 0 0 0"])
        self.assertIn("cannot be timed", JUDGES["10ms"](seen)[1])

    def test_frames_the_simulator_paused_in_are_counted_and_pass_while_rare(self):
        lengths = cut(self.total, [1, 2, 3])
        twenty = self.record["phases"][0]["frames"]
        twenty[7]["pause_us"] = 2500.0
        per_read = bridge(self.sent, lengths, {7})
        ok, detail = JUDGES["20ms"](seen_with(self.record, lengths, per_read))
        self.assertTrue(ok, detail)
        self.assertIn("1 off timing", detail)
        # A pause of less than a byte time is no excuse.
        twenty[7]["pause_us"] = 900.0
        self.assertFalse(JUDGES["20ms"](seen_with(self.record, lengths, per_read))[0])
        # More than a rare few: the run did not test wire timing.
        for sent in twenty[:10]:
            sent["pause_us"] = 3000.0
        seen = seen_with(self.record, lengths, bridge(self.sent, lengths, set(range(10))))
        ok, detail = JUDGES["20ms"](seen)
        self.assertFalse(ok)
        self.assertIn("10 off timing", detail)

    def test_the_last_frame_must_be_reported(self):
        lengths = cut(self.total, [6])
        n = len(self.frames)
        ok, detail = JUDGES["silence"](seen_with(self.record, lengths,
                                                 bridge(self.sent, lengths, {n - 3, n - 2, n - 1})))
        self.assertFalse(ok)
        self.assertIn("the last frame of the phase was not reported", detail)
        # The last frame of any phase.
        last_20ms = len(self.record["phases"][0]["frames"]) - 1
        seen = seen_with(self.record, lengths, bridge(self.sent, lengths, {last_20ms}))
        self.assertIn("the last frame of the phase was not reported", JUDGES["20ms"](seen)[1])

    def test_after_the_silence_the_bridge_must_have_timed_out(self):
        seen = seen_with(pad_log=("fcntl=0", "fd->open=4", " FF 00"))
        ok, detail = JUDGES["silence"](seen)
        self.assertFalse(ok)
        self.assertIn("never timed out", detail)

    def test_line_settings_each_wrong_one_named(self):
        cases = [("-ixon", "ixon", "-ixon"), ("-ixoff", "ixoff", "-ixoff"),
                 ("-ixany", "ixany", "-ixany"), ("-crtscts", "crtscts", "-crtscts"),
                 ("cs8", "cs7", "cs8"), ("-parenb", "parenb", "-parenb"),
                 ("-cstopb", "cstopb", "-cstopb"), ("cread", "-cread", "cread"),
                 ("-icanon", "icanon", "-icanon"), ("-isig", "isig", "-isig"),
                 ("-echo ", "echo ", "-echo"), ("-opost", "opost", "-opost"),
                 ("-icrnl", "icrnl", "-icrnl"), ("-istrip", "istrip", "-istrip"),
                 ("speed 9600", "speed 38400", "speed 38400"), ("min = 1", "min = 0", "min = 0")]
        for good, bad, named in cases:
            with self.subTest(bad=bad):
                ok, detail = uart_checks.judge_line(seen_with(stty=GOOD_STTY.replace(good, bad)))
                self.assertFalse(ok)
                self.assertIn(f" {named} ", f" {detail.split(': ', 1)[1]} ")
        self.assertTrue(uart_checks.judge_line(seen_with())[0])

    def test_no_record_or_a_schedule_not_sent_fails_every_frame_check(self):
        seen = seen_with()
        seen.companion_log = "controller (uart-test): the device never wrote its start line\n" \
            + 'controller (uart-test): record {"status": "the device never wrote its start line"}\n'
        self.assertEqual(failing(seen), set(JUDGES) - {"line"})
        seen.companion_log = ""
        self.assertEqual(failing(seen), set(JUDGES) - {"line"})

    def test_an_observation_not_exported_is_absent(self):
        seen = seen_with()
        del seen.exports["uart-reads.txt"]
        with self.assertRaises(Absent):
            JUDGES["bytes"](seen)


def lossy(record, drops=None, noise=None, full=None):
    """The record with frame k (counted over the whole schedule) losing the bytes at the
    offsets drops[k], noise before frame i of phase p for noise[p] = (i, bytes), and frame
    k's sticks at full deflection for k in full ({k: (y, x)})."""
    k = 0
    for p, phase in enumerate(record["phases"]):
        for i, frame in enumerate(phase["frames"]):
            frame["dropped"] = list((drops or {}).get(k, []))
            if full and k in full:
                data = bytearray(bytes.fromhex(frame["bytes"]))
                data[4], data[5] = full[k]
                frame["bytes"] = data.hex(" ")
            k += 1
        if noise and p in noise:
            phase["noise"] = {"before_frame": noise[p][0], "bytes": noise[p][1].hex(" ")}
    return record


NOISE = bytes(range(1, 41))


def lossy_record():
    """A schedule with full deflections on a line that lost bytes of frames 5, 70 and 150
    and carried noise in the first two phases."""
    return lossy(make_record(full_deflections=True), drops={5: [2], 70: [0], 150: [5]},
                 noise={0: (30, NOISE), 1: (20, NOISE)})


def canned_lossy():
    """What a lossy-line UART boot of a device that behaved leaves."""
    seen = seen_with(lossy_record())
    return {name: data for name, (data, _) in seen.exports.items()}, seen.companion_log


class LossyLine(unittest.TestCase):
    """A line that loses bytes and carries noise: whole frames must be reported, values no
    frame sent must not, unless two bytes were lost close together."""

    def judge(self, record, skip=(), extra=None, sizes=(6,)):
        sent = uart_checks.sent_frames(record)
        lengths = cut(uart_checks.wire_length(record) - len(controller_sim.ANSWER), list(sizes))
        per_read = bridge(sent, lengths, skip)
        for read, events in (extra or {}).items():
            per_read[read] = events + per_read[read]
        return seen_with(record, lengths, per_read)

    def test_frames_hit_by_the_line_are_counted_not_failed(self):
        record = lossy(make_record(), drops={5: [2], 70: [0], 150: [5]},
                       noise={0: (30, bytes(range(1, 41)))})
        for sizes in ((6,), (1,), (1, 2, 3)):
            with self.subTest(sizes=sizes):
                seen = self.judge(record, sizes=sizes)
                self.assertEqual(failing(seen), set())
                self.assertIn("1 hit", JUDGES["20ms"](seen)[1])
                self.assertIn("bytes", JUDGES["bytes"](seen)[1])

    def test_a_whole_frame_not_reported_still_fails(self):
        record = lossy(make_record(), drops={5: [2]})
        self.assertEqual(failing(self.judge(record, skip={20})), {"20ms"})

    def test_a_false_value_after_one_lost_byte_fails(self):
        # Frame 5 lost its Y byte; its remnant and the next header read as X = +255.
        record = lossy(make_record(), drops={5: [4]})
        seen = self.judge(record, extra={7: ["event 3 0 255", "event 0 0 0"]})
        self.assertEqual(failing(seen), {"20ms"})
        self.assertIn("values no frame sent", JUDGES["20ms"](seen)[1])

    def test_a_false_value_after_two_bytes_lost_close_together_is_excused(self):
        # Frame 5 lost its Y byte and frame 6 its header: no rule on the bytes can tell.
        record = lossy(make_record(), drops={5: [4], 6: [0]})
        seen = self.judge(record, extra={7: ["event 3 0 255", "event 0 0 0"]})
        ok, detail = JUDGES["20ms"](seen)
        self.assertTrue(ok, detail)
        self.assertIn("1 false after a double loss", detail)
        # Lost bytes further apart than a frame excuse nothing.
        record = lossy(make_record(), drops={5: [1], 6: [5]})
        self.assertFalse(JUDGES["20ms"](self.judge(record, extra={7: ["event 3 0 255",
                                                                       "event 0 0 0"]}))[0])

    def test_the_lossy_line_checks_pass_on_a_bridge_that_behaved(self):
        seen = self.judge(lossy_record())
        for judge in (uart_checks.judge_lossy_line, uart_checks.judge_full_deflections,
                      uart_checks.judge_bytes):
            ok, detail = judge(seen)
            self.assertTrue(ok, detail)
        self.assertIn("3 bytes lost on the line, 2 bursts of noise",
                      uart_checks.judge_lossy_line(seen)[1])

    def test_a_line_that_lost_nothing_tested_nothing(self):
        ok, detail = uart_checks.judge_lossy_line(self.judge(make_record(full_deflections=True)))
        self.assertFalse(ok)
        self.assertIn("nothing tested", detail)

    def test_full_deflections_never_reported_fail(self):
        record = lossy_record()
        full = {k for k, s in enumerate(uart_checks.sent_frames(record)) if s.full_deflection()}
        self.assertGreater(len(full), 4)
        seen = self.judge(record, skip=full)
        self.assertFalse(uart_checks.judge_full_deflections(seen)[0])
        self.assertFalse(uart_checks.judge_lossy_line(seen)[0])

    def test_a_full_deflection_not_followed_by_a_header_may_be_dropped(self):
        # Frame 8 at full deflection; frame 9 lost its header: the bridge drops frame 8.
        record = lossy(make_record(), drops={9: [0]}, full={8: (0x40, 0xFF)})
        seen = self.judge(record, skip={8})
        ok, detail = JUDGES["20ms"](seen)
        self.assertTrue(ok, detail)
        self.assertIn("1 unconfirmed", detail)
        # Followed by a header, it must be reported.
        record = lossy(make_record(), full={8: (0x40, 0xFF)})
        self.assertFalse(JUDGES["20ms"](self.judge(record, skip={8}))[0])
        self.assertTrue(JUDGES["20ms"](self.judge(record))[0])


if __name__ == "__main__":
    unittest.main()
