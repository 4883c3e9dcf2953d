#!/usr/bin/python3
"""The host-time figures: the worst window and the longest stall, a timing verdict beside
them, and the run delay of a real process that shares its CPU."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_time  # noqa: E402


def samples(*windows_ms, tid="7", every_s=host_time.WINDOW_S):
    """(time, delays) samples every_s apart of one thread that waited windows_ms[i]
    between samples i and i + 1: a number (one wait), or (ms, runs) for that many waits
    of equal length."""
    out, delay, runs = [(100.0, {tid: (0, 0)})], 0, 0
    for i, w in enumerate(windows_ms, start=1):
        waited, times = w if isinstance(w, tuple) else (w, 1)
        delay += int(waited * 1e6)
        runs += times
        out.append((100.0 + i * every_s, {tid: (delay, runs)}))
    return out


def figures(*windows_ms):
    return host_time.figures_of_series(host_time.windows(samples(*windows_ms)), "nice -15")


class Figures(unittest.TestCase):
    def test_the_worst_window_the_worst_stall_and_the_total(self):
        got = figures(1, 30, 2, (60, 30), 0)
        self.assertEqual(got.worst_window_ms, 60)
        self.assertEqual(got.worst_stall_ms, 30)
        self.assertEqual(got.denied_ms, 93)
        self.assertEqual(got.stalls_over, {5.0: 1, 10.0: 1, 20.0: 1})

    def test_a_long_wait_seen_between_close_samples_is_a_stall(self):
        # Sampled every 10 ms: a wait of 70 ms ends, with two short ones, between two
        # samples: at least 60 ms of it fell before.
        got = host_time.figures_of_series(host_time.windows(
            samples(0, 0, (71, 3), 0, 0, 0, 0, 0, 0, 0, 1, every_s=0.01)))
        self.assertAlmostEqual(got.worst_stall_ms, 61, places=3)
        self.assertAlmostEqual(got.worst_window_ms, 71, places=3)
        self.assertTrue(got.starved(20))

    def test_many_short_waits_are_no_stall(self):
        got = figures((45, 90), (40, 100))
        self.assertEqual(got.worst_window_ms, 45)
        self.assertEqual(got.worst_stall_ms, 0.5)
        self.assertFalse(got.starved(20))
        self.assertTrue(figures(25).starved(20))

    def test_the_worst_thread_counts_in_each_window_not_their_sum(self):
        a, b = samples(5, 5), samples(8, 1, tid="8")
        both = [(t, {**da, **db}) for (t, da), (_, db) in zip(a, b)]
        self.assertEqual([w[1] for w in host_time.windows(both)], [8, 5])

    def test_a_timing_verdict_beside_the_host(self):
        calm, starved = figures(1, 2), figures(1, 40)
        self.assertEqual(host_time.judged_with_host(False, "2 lost", calm, 20), (False, "2 lost"))
        ok, detail = host_time.judged_with_host(False, "2 lost", starved, 20)
        self.assertFalse(ok)
        self.assertTrue(detail.startswith("the host could not hold wire timing: host denied"))
        self.assertIn("2 lost", detail)
        ok, detail = host_time.judged_with_host(True, "all decoded", starved, 20)
        self.assertTrue(ok)
        self.assertIn("passed although", detail)
        unmeasured = host_time.HostTime(why="no statistics")
        self.assertEqual(host_time.judged_with_host(True, "x", unmeasured, 20), (True, "x"))

    def test_saved_and_loaded(self):
        got = figures(3, (4, 2))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "host.json")
            host_time.save(got, path)
            self.assertEqual(host_time.load(path), got)
            self.assertIn("no host figures", host_time.load(path + ".gone").why)


BUSY = "import time\nend = time.monotonic() + 1.5\nwhile time.monotonic() < end: pass\n"


class RealProcess(unittest.TestCase):
    def test_a_process_sharing_its_cpu_with_a_busy_one_is_denied_time(self):
        if not os.path.exists(f"/proc/{os.getpid()}/task/{os.getpid()}/schedstat"):
            self.skipTest("this kernel keeps no scheduler statistics")
        cpu = sorted(os.sched_getaffinity(0))[0]
        pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
        rivals = [subprocess.Popen([sys.executable, "-c", BUSY], preexec_fn=pin)
                  for _ in range(2)]
        try:
            watch = host_time.start(rivals[0].pid, raise_priority=False)
            time.sleep(1.0)
            figures = host_time.stop(watch)
        finally:
            for rival in rivals:
                rival.wait()
        self.assertTrue(figures.measured, figures.why)
        # Two busy processes on one CPU: each waits for about half the time.
        self.assertGreater(figures.denied_ms, 100, figures.text())


if __name__ == "__main__":
    unittest.main()
