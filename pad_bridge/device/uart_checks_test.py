"""The UART checks' judges on canned observations: a device that reports the last whole
frame of each read passes whatever the read sizes within a phase; a phase's last frame
not reported, a value no frame carried, values back to an older frame's, one axis's sign
flipped, frames cut across two reads not joined, flow-control bytes swallowed, bytes not
read, a missed time-out and wrong line settings each fail their own check."""
import copy
import os
import re
import shutil
import subprocess
import unittest

from devicecheck.observe import Absent
from pad_bridge.tools import controller_sim
from pad_bridge.tools import frames as model

from . import uart_checks
from .uart_fixtures import (GOOD_STTY, bridge, cut, device_record, fifo_trace, frames_of,
                            phase_reads, seen_with, text)

JUDGES = {
    "line": uart_checks.judge_line,
    "bytes": uart_checks.judge_bytes,
    "20ms": uart_checks.judge_every_20ms,
    "10ms": uart_checks.judge_every_10ms,
    "back": uart_checks.judge_back_to_back,
    "flow": uart_checks.judge_flow_control_bytes,
    "full": uart_checks.judge_full_deflections,
    "cut": uart_checks.judge_cut_frames,
    "lost": uart_checks.judge_lost_bytes,
    "silence": uart_checks.judge_after_silence,
}
FRAME_JUDGES = set(JUDGES) - {"line", "bytes"}
PHASE_OF = {"every 20 ms": "20ms", "every 10 ms": "10ms", "back to back": "back",
            uart_checks.FLOW_CONTROL: "flow", uart_checks.FULL_DEFLECTIONS: "full",
            uart_checks.CUT_FRAMES: "cut", uart_checks.LOST_BYTES: "lost"}


def failing(seen):
    return {name for name, judge in JUDGES.items() if not judge(seen)[0]}


def events_of(per_read):
    return [e for r in per_read for e in r]


class Decoding(unittest.TestCase):
    def test_states_from_events_one_or_both_axes(self):
        lines = ["event 3 0 5", "event 0 0 0", "event 3 1 7", "event 0 0 0",
                 "event 3 1 9", "event 0 0 0", "event 3 0 -4", "event 0 0 0",
                 "event 3 0 -6", "event 0 0 0"]
        self.assertEqual(uart_checks.decoded_states(lines), [(5, 7), (5, 9), (-4, 9), (-6, 9)])

    def test_reads_from_the_trace(self):
        lines = ["# tracer: nop", "  pad_bridge-90 [000] ..... 1.000000: sys_read -> 0x6",
                 "  pad_bridge-90 [000] ..... 1.000100: sys_write(fd: 4, buf: 7e, count: 10)",
                 "  pad_bridge-90 [000] ..... 1.100000: sys_read -> 0x63",
                 "  pad_bridge-90 [000] ..... 1.200000: sys_read -> 0xfffffff5"]
        self.assertEqual(uart_checks.read_lengths(lines), [6, 99, -11])


class Schedule(unittest.TestCase):
    """The device's schedule: what each phase's last frame must show."""

    def setUp(self):
        self.sent = uart_checks.sent_frames(device_record())

    def last(self, phase):
        return [s for s in self.sent if s.phase == phase][-1]

    def test_sticks_change_at_every_frame_and_pairs_never_repeat(self):
        whole = [s.values for s in self.sent if s.whole()]
        # The last frame, both sticks centred, comes three times.
        self.assertEqual(whole[-3:], [(0, 0)] * 3)
        whole = whole[:-2]
        for a, b in zip(whole, whole[1:]):
            self.assertNotEqual(a[0], b[0])
            self.assertNotEqual(a[1], b[1])
        self.assertEqual(len(set(whole)), len(whole))

    def test_phases_end_on_the_frames_they_are_for(self):
        self.assertEqual(list(dict.fromkeys(s.phase for s in self.sent)),
                         list(controller_sim.DEVICE_PHASES))
        self.assertTrue({0x11, 0x13} & set(self.last(uart_checks.FLOW_CONTROL).frame))
        self.assertTrue(self.last(uart_checks.FULL_DEFLECTIONS).full_deflection())
        self.assertTrue(self.last(uart_checks.CUT_FRAMES).cut_after)
        lossy = [s for s in self.sent if s.phase == uart_checks.LOST_BYTES]
        self.assertTrue(lossy[-1].whole())
        self.assertFalse(lossy[-2].whole())
        self.assertEqual(sorted({s.dropped[0] for s in lossy if s.dropped}),
                         list(range(model.FRAME_LENGTH)))
        self.assertEqual(sum(1 for s in lossy if s.noise_before), 1)

    def test_noise_holds_no_frame(self):
        for s in self.sent:
            data = s.noise_before
            for at in range(len(data)):
                self.assertFalse(model.is_frame(data[at:at + model.FRAME_LENGTH]))


class Judges(unittest.TestCase):
    def setUp(self):
        self.record = device_record()
        self.sent = uart_checks.sent_frames(self.record)

    def last_of(self, phase):
        return [k for k, s in enumerate(self.sent) if s.phase == phase and s.whole()][-1]

    def test_a_device_that_behaved_passes_whatever_the_reads_within_a_phase(self):
        for sizes in (None, [6], [1], [1, 2, 3], [4, 2], [99]):
            with self.subTest(sizes=sizes):
                lengths = phase_reads(self.record, sizes)
                self.assertEqual(failing(seen_with(self.record, lengths)), set())

    def test_the_last_frame_of_each_phase_not_reported_fails_that_phase_only(self):
        lengths = phase_reads(self.record)
        for phase, judge in PHASE_OF.items():
            with self.subTest(phase=phase):
                per_read = bridge(self.sent, lengths, {self.last_of(phase)})
                seen = seen_with(self.record, lengths, per_read)
                self.assertEqual(failing(seen), {judge})
                self.assertIn("was not reported", JUDGES[judge](seen)[1])
        per_read = bridge(self.sent, lengths, {self.last_of("after 10.5 s of silence")})
        self.assertEqual(failing(seen_with(self.record, lengths, per_read)), {"silence"})

    def test_frames_superseded_within_a_phase_pass(self):
        # All but the last frame of every phase dropped: each phase still shows its end.
        lengths = phase_reads(self.record)
        keep = {self.last_of(p) for p in dict.fromkeys(s.phase for s in self.sent)}
        skip = set(range(len(self.sent))) - keep
        ok = failing(seen_with(self.record, lengths, bridge(self.sent, lengths, skip)))
        self.assertEqual(ok, set())

    def lossy(self, dropped=4):
        return [k for k, s in enumerate(self.sent)
                if s.phase == uart_checks.LOST_BYTES and s.dropped == (dropped,)][0]

    def with_remnant(self, lossy, shift=0, record=None, qemu_log=""):
        """The observations of a bridge that took frame lossy's remnant (its bytes left and
        the next frame's header) as a frame, X shifted by shift, before the next frame."""
        lengths = phase_reads(self.record)
        per_read = bridge(self.sent, lengths)
        remnant = self.sent[lossy].wire + b"\xff"
        x, y = model.values(remnant)
        read = lengths.index(len(self.sent[lossy].wire), 1 + sum(
            1 for s in self.sent[:lossy]) + sum(1 for s in self.sent[:lossy] if s.cut_after)
            + sum(1 for s in self.sent[:lossy] if s.noise_before))
        per_read[read + 1] = [f"event 3 0 {x + shift}", "event 0 0 0", f"event 3 1 {y}",
                              "event 0 0 0"] + per_read[read + 1]
        return seen_with(record or self.record, lengths, per_read, qemu_log=qemu_log)

    def test_a_value_no_frame_carried_fails_its_phase(self):
        # A lost byte's remnant taken as a frame: X at full deflection, the next header.
        for dropped in (4, 5):
            with self.subTest(dropped=dropped):
                seen = self.with_remnant(self.lossy(dropped))
                self.assertEqual(failing(seen), {"lost"})
                self.assertIn("values no frame carried", JUDGES["lost"](seen)[1])

    def test_a_remnant_is_excused_only_when_the_emulated_line_stalled_after_it(self):
        # The next frame's header ends the remnant; its second byte came that much later.
        k = self.lossy()
        _, starts = uart_checks.wire_stream(self.record, self.sent)
        after = starts[k + 1] + 1
        # The simulator's record: a byte of the next frame went out 5 ms late.
        late = copy.deepcopy(self.record)
        phase = next(p for p in late["phases"] if p["name"] == uart_checks.LOST_BYTES)
        first = next(j for j, s in enumerate(self.sent) if s.phase == uart_checks.LOST_BYTES)
        phase["frames"][k + 1 - first]["pause_us"] = 5000.0
        # A byte before the stall that the stream does not hold there.
        lines = fifo_trace(self.record, {after: 100_000}).splitlines()
        lines[after - 3] = re.sub(r"new char 0x[0-9a-f]+", "new char 0x5a", lines[after - 3])
        wrong = "\n".join(lines) + "\n"
        limit = uart_checks.QUIET_LIMIT_US
        cases = [
            ("stalled", {}, fifo_trace(self.record, {after: 100_000}), True),
            ("stalled just past the limit", {}, fifo_trace(self.record, {after: limit}), True),
            ("stalled, read from the 16550A", {},
             fifo_trace(self.record, {after: 100_000}, uart="16550a"), True),
            ("stalled, with bytes before the stream", {},
             fifo_trace(self.record, {after: 100_000}, uart="16550a", before=b"\x00\x00"),
             True),
            ("a gap within the limit", {}, fifo_trace(self.record, {after: limit - 2000}), False),
            ("not the remnant's value", {"shift": 1}, fifo_trace(self.record, {after: 100_000}),
             False),
            ("no trace", {}, "", False),
            ("a trace ending at the remnant", {},
             fifo_trace(self.record, {after: 100_000}, length=after), False),
            ("a trace of other bytes", {}, wrong, False),
            # A late simulator stalls the line the bridge sees as well as qemu does.
            ("the simulator sent late", {"record": late},
             fifo_trace(late, {after: 100_000}), True),
        ]
        for name, change, trace, ok in cases:
            with self.subTest(name):
                seen = self.with_remnant(k, qemu_log=trace, **change)
                self.assertEqual(failing(seen), set() if ok else {"lost"})
                detail = JUDGES["lost"](seen)[1]
                if ok:
                    self.assertIn("1 remnant taken after the emulated line stalled", detail)
                else:
                    self.assertIn("values no frame carried", detail)

    def test_the_quiet_limit_is_the_bridges(self):
        compiler = shutil.which("c++")
        if compiler is None:
            self.skipTest("no C++ compiler here to read pad_bridge/bridge.h with")
        source = (f'#include "bridge.h"\nstatic_assert(kQuietLimitUs == '
                  f'{uart_checks.QUIET_LIMIT_US});\n')
        top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        run = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I", top, "-x", "c++",
                              "-"], input=source, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_values_back_to_an_older_frame_fail(self):
        lengths = phase_reads(self.record)
        events = events_of(bridge(self.sent, lengths))
        first = self.sent[0].values
        at = events.index(f"event 3 1 {self.sent[10].values[1]}") + 2
        events[at:at] = [f"event 3 0 {first[0]}", "event 0 0 0", f"event 3 1 {first[1]}",
                         "event 0 0 0"]
        seen = seen_with(self.record, lengths, events=events)
        self.assertEqual(failing(seen), {"20ms"})
        self.assertIn("back to an older frame's values", JUDGES["20ms"](seen)[1])

    def test_one_axis_with_its_sign_flipped_fails_every_phase(self):
        events = []
        for line in events_of(bridge(self.sent, phase_reads(self.record))):
            fields = line.split()
            if fields[:3] == ["event", "3", "1"]:
                line = f"event 3 1 {-int(fields[3])}"
            events.append(line)
        self.assertEqual(failing(seen_with(self.record, events=events)),
                         FRAME_JUDGES - {"silence"} | {"silence"})

    def test_a_bridge_that_does_not_join_frames_cut_across_reads_fails(self):
        lengths = phase_reads(self.record)
        seen = seen_with(self.record, lengths, bridge(self.sent, lengths, join=False))
        self.assertEqual(failing(seen), {"cut"})
        self.assertIn("10 cut across two reads", JUDGES["cut"](seen)[1])

    def test_swallowed_flow_control_bytes_fail_the_bytes_and_the_frames(self):
        # The line discipline takes 0x11 and 0x13 for itself (IXON kept): the reads come
        # up short and every frame holding them is gone.
        lengths = phase_reads(self.record)
        per_read = bridge(self.sent, lengths, {k for k, s in enumerate(self.sent)
                                                if {0x11, 0x13} & set(s.wire)})
        swallowed = sum(1 for s in self.sent for b in s.wire if b in (0x11, 0x13))
        short = lengths[:-1] + [lengths[-1] - swallowed]
        bad = failing(seen_with(self.record, short, per_read))
        self.assertIn("bytes", bad)
        self.assertIn("flow", bad)

    def test_bytes_the_emulated_uart_never_delivered_are_accounted_for(self):
        total = uart_checks.wire_length(self.record) - len(controller_sim.ANSWER)
        # The last copy of the last frame stayed inside the emulator.
        lengths = phase_reads(self.record)[:-1]
        seen = seen_with(self.record, lengths, rx=total - 6 + 1)
        self.assertEqual(failing(seen), set())
        self.assertIn("6 never delivered", JUDGES["bytes"](seen)[1])
        # Four frames and more: inconclusive.
        lengths = phase_reads(self.record)[:-4]
        self.assertIn("bytes", failing(seen_with(self.record, lengths, rx=total - 24 + 1)))

    def test_bytes_the_bridge_never_read_fail(self):
        lengths = phase_reads(self.record)[:-1]
        self.assertIn("bytes", failing(seen_with(self.record, lengths, rx=None)))

    def test_after_the_silence_the_bridge_must_have_timed_out(self):
        seen = seen_with(pad_log=("fcntl=0", "fd->open=4", " FF 00"))
        self.assertEqual(failing(seen), {"silence"})
        self.assertIn("never timed out", JUDGES["silence"](seen)[1])

    def test_a_line_that_lost_nothing_tested_nothing(self):
        for p in self.record["phases"]:
            p.pop("noise", None)
            for f in p["frames"]:
                f.pop("dropped", None)
        self.assertIn("nothing tested", JUDGES["lost"](seen_with(self.record))[1])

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

    def test_canned_builders_agree_with_the_record(self):
        self.assertEqual(len(frames_of(self.record)), len(self.sent))
        self.assertEqual(cut(10, [4]), [1, 4, 4, 2])
        self.assertTrue(text(["a"]).endswith(b"\n"))


if __name__ == "__main__":
    unittest.main()
