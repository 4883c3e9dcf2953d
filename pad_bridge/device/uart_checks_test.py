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


def make_record(counts=(60, 60, 60), after=10):
    """The record the simulator prints, for a schedule sent exactly on time."""
    phases = []
    for name, period_ms, frames, pause_s in controller_sim.schedule(list(counts), 11.5, after):
        phases.append({"name": name, "period_ms": period_ms, "pause_s": pause_s,
                       "frames": [{"bytes": f.hex(" "), "at_ms": 0.0, "late_us": 0.0}
                                  for f in frames],
                       "lateness_us": {"bytes": 6 * len(frames), "mean": 0, "median": 0,
                                       "p99": 0, "max": 0, "over_one_byte_time": 0}})
    return {"line": "test", "status": "schedule sent", "byte_ns": controller_sim.BYTE_NS,
            "answer": controller_sim.ANSWER.hex(" "), "phases": phases}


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


def bridge(frames, lengths, skip=()):
    """The events of a bridge that decodes the last frame completed by each read (frames
    whose index is in skip are not decoded, as if lost)."""
    ends, at = [], len(controller_sim.ANSWER)
    for f in frames:
        at += len(f)
        ends.append(at)
    events, x, y = [], 0, 0
    read_end, k = 0, 0
    for n in lengths:
        read_end += n
        last = None
        while k < len(frames) and ends[k] <= read_end:
            last = k
            k += 1
        if last is None or last in skip:
            continue
        nx, ny = uart_checks.stick_values(frames[last])
        if nx != x:
            events += [f"event 3 0 {nx}", "event 0 0 0"]
        if ny != y:
            events += [f"event 3 1 {ny}", "event 0 0 0"]
        x, y = nx, ny
    return events


def trace(lengths):
    return [f"  pad_bridge-90  [000] .....  {10 + i / 1000:.6f}: sys_read -> {n:#x}"
            for i, n in enumerate(lengths)]


def text(lines):
    return ("\n".join(lines) + "\n").encode()


def seen_with(record=None, lengths=None, events=None, rx=None, stty=GOOD_STTY,
              pad_log=("fcntl=0", "fd->open=4", " FF 00", "cannot receive data")):
    record = record or make_record()
    frames = frames_of(record)
    total = sum(len(f) for f in frames)
    lengths = lengths if lengths is not None else cut(total, [6])
    events = events if events is not None else bridge(frames, lengths)
    rx = len(controller_sim.ANSWER) + total if rx is None else rx
    seen = Observed(boot="uart-test", reached_end=True)
    seen.companion_log = "controller (uart-test): schedule sent\n" \
        f"controller (uart-test): record {json.dumps(record)}\n"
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

    def test_read_results_from_the_trace(self):
        lines = ["# tracer: nop", "  pad_bridge-90 [000] ..... 1.0: sys_read -> 0x6",
                 "  pad_bridge-90 [000] ..... 1.1: sys_read -> 0x63",
                 "  pad_bridge-90 [000] ..... 1.2: sys_read -> 0xfffffff5"]
        self.assertEqual(uart_checks.read_lengths(lines), [6, 99, -11])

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


class Judge(unittest.TestCase):
    def test_a_line_that_delivers_every_frame_passes_whatever_the_read_sizes(self):
        record = make_record()
        total = 6 * len(frames_of(record))
        for sizes in ([6], [1], [1, 2, 3], [4, 2], [5, 1, 6], [2, 4, 3, 3]):
            with self.subTest(sizes=sizes):
                self.assertEqual(failing(seen_with(record, cut(total, sizes))), set())

    def test_superseded_frames_are_counted_and_pass_while_rare(self):
        record = make_record()
        total = 6 * len(frames_of(record))
        # One read of 12 bytes in the 20 ms phase: its first frame is superseded.
        lengths = [1, 6, 12] + cut(total - 18, [6])[1:]
        ok, detail = JUDGES["20ms"](seen_with(record, lengths))
        self.assertTrue(ok, detail)
        self.assertIn("59 of 60 decoded, 1 superseded in their burst, 0 not sent at wire "
                      "timing, 0 lost", detail)
        # Every other read holds two frames: half the frames are superseded.
        lengths = cut(total, [12])
        ok, detail = JUDGES["20ms"](seen_with(record, lengths))
        self.assertFalse(ok)
        self.assertIn("30 superseded", detail)

    def test_a_frame_lost_fails_its_phase(self):
        record = make_record()
        frames = frames_of(record)
        lengths = cut(6 * len(frames), [1, 2, 3])
        for index, phase in ((5, "20ms"), (65, "16ms"), (150, "10ms"), (185, "flow"),
                             (len(frames) - 5, "silence")):
            with self.subTest(phase=phase):
                seen = seen_with(record, lengths, bridge(frames, lengths, skip={index}))
                self.assertEqual(failing(seen), {phase})
                self.assertIn("1 lost", JUDGES[phase](seen)[1])

    def test_swallowed_flow_control_bytes_fail_the_bytes_and_the_frames(self):
        # The line discipline takes 0x11 and 0x13 for itself: the reads come up short and
        # every frame holding them is gone.
        record = make_record()
        frames = frames_of(record)
        kept = [bytes(b for b in f if b not in (0x11, 0x13)) for f in frames]
        lengths = [1] + [len(f) for f in kept]
        skip = {k for k, f in enumerate(frames) if len(kept[k]) < 6}
        events = bridge(frames, cut(6 * len(frames), [6]), skip)
        seen = seen_with(record, lengths, events, rx=1 + 6 * len(frames))
        bad = failing(seen)
        self.assertIn("bytes", bad)
        self.assertIn("flow", bad)
        self.assertIn("bursts unknown", JUDGES["flow"](seen)[1])

    def test_bytes_the_driver_never_received_fail(self):
        record = make_record()
        seen = seen_with(record, rx=6 * len(frames_of(record)))
        self.assertEqual(failing(seen), {"bytes"})

    def test_values_no_frame_gave_fail(self):
        # A shortened frame decoded with the next header as its X byte: full deflection.
        record = make_record()
        events = bridge(frames_of(record), cut(6 * len(frames_of(record)), [6]))
        at = events.index("event 0 0 0", 20) + 1
        events[at:at] = ["event 3 0 255", "event 0 0 0"]
        ok, detail = JUDGES["20ms"](seen_with(record, events=events))
        self.assertFalse(ok)
        self.assertIn("decoded values no frame sent", detail)

    def test_frames_out_of_order_fail(self):
        record = make_record()
        events = bridge(frames_of(record), cut(6 * len(frames_of(record)), [6]))
        events[8:16], events[16:24] = events[16:24], events[8:16]
        self.assertIn("20ms", failing(seen_with(record, events=events)))

    def test_frames_the_simulator_paused_in_are_counted_and_pass_while_rare(self):
        record = make_record()
        frames = frames_of(record)
        lengths = cut(6 * len(frames), [1, 2, 3])
        twenty = record["phases"][0]["frames"]
        twenty[7]["pause_us"] = 2500.0
        ok, detail = JUDGES["20ms"](seen_with(record, lengths, bridge(frames, lengths, {7})))
        self.assertTrue(ok, detail)
        self.assertIn("59 of 60 decoded, 0 superseded in their burst, 1 not sent at wire "
                      "timing, 0 lost", detail)
        # A pause of less than a byte time is no excuse.
        twenty[7]["pause_us"] = 900.0
        self.assertFalse(JUDGES["20ms"](seen_with(record, lengths, bridge(frames, lengths, {7})))[0])
        # More than a rare few: the run did not test wire timing.
        for sent in twenty[:10]:
            sent["pause_us"] = 3000.0
        seen = seen_with(record, lengths, bridge(frames, lengths, set(range(10))))
        ok, detail = JUDGES["20ms"](seen)
        self.assertFalse(ok)
        self.assertIn("10 not sent at wire timing", detail)

    def test_the_last_frame_must_be_decoded(self):
        record = make_record()
        frames = frames_of(record)
        lengths = cut(6 * len(frames), [6])
        closing = set(range(len(frames) - 3, len(frames)))
        ok, detail = JUDGES["silence"](seen_with(record, lengths, bridge(frames, lengths, closing)))
        self.assertFalse(ok)
        self.assertIn("the last frame (sticks centred) was not decoded", detail)
        # One of its three copies is enough.
        seen = seen_with(record, lengths, bridge(frames, lengths, {len(frames) - 3}))
        self.assertTrue(JUDGES["silence"](seen)[0])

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


if __name__ == "__main__":
    unittest.main()
