"""How much host time an emulated boot was denied, and what priority it was given.

Under software emulation the guest's clock follows the host's: while qemu's threads wait
for a host CPU, the guest sees time pass without running, so its reads come late and its
timers fire late. The kernel counts that wait per thread (the second field of
/proc/PID/task/TID/schedstat: nanoseconds spent runnable but not running). A watch
samples it for the threads that run the guest (the vCPU threads, "CPU n/TCG", and the main
loop, which moves bytes between qemu's character devices and the emulated UART) and keeps
the worst window, so a judge can tell a slow product from a starved host.

    watch = host_time.start(qemu_pid)     # raises qemu's priority where allowed
    ...                                   # the boot runs
    figures = host_time.stop(watch)       # a HostTime record; figures.text() for people
"""
import json
import os
import threading
import time
from dataclasses import asdict, dataclass, field

WINDOW_S = 0.1  # the figures are kept per window of this length
SAMPLE_S = 0.01  # and sampled at this period, so that a long wait shows as one
PROC = "/proc"


@dataclass
class HostTime:
    measured: bool = False
    why: str = ""  # why nothing was measured
    seconds: float = 0.0  # wall time watched
    denied_ms: float = 0.0  # summed over windows, the most any guest thread waited
    worst_window_ms: float = 0.0  # the most a guest thread waited in one window
    # The longest a guest thread waited, on average, each time it became ready to run,
    # in any one window: how long the guest stood still at a time. Many short waits add
    # up to a large denial that the guest hardly notices; one long wait is a stall.
    worst_stall_ms: float = 0.0
    stalls_over: dict = field(default_factory=dict)  # limit in ms -> windows that stalled more
    priority: str = ""

    def text(self):
        if not self.measured:
            return f"host time not measured ({self.why})"
        return (f"host denied the emulation {self.denied_ms:.0f} ms in {self.seconds:.0f} s "
                f"(at worst {self.worst_window_ms:.1f} ms in {WINDOW_S * 1000:.0f} ms), "
                f"stalls of {self.worst_stall_ms:.1f} ms at worst "
                f"({self.priority or 'normal priority'})")

    def starved(self, limit_ms):
        """True when the guest stood still for more than limit_ms at a time."""
        return self.measured and self.worst_stall_ms > limit_ms


def judged_with_host(ok, detail, figures, limit_ms):
    """A timing check's verdict beside the host's figures. On a host that stalled the
    emulation for more than limit_ms at a time, a failure is the host's and says so, and
    a pass says what it passed through."""
    if not figures.starved(limit_ms):
        return ok, detail
    if ok:
        return True, f"{detail} (passed although the {figures.text()})"
    return False, f"the host could not hold wire timing: {figures.text()}; {detail}"


def save(figures, path):
    with open(path, "w") as out:
        json.dump(asdict(figures), out)


def load(path):
    """The figures saved at path; a record saying why when there are none."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as error:
        return HostTime(why=f"no host figures ({getattr(error, 'strerror', error)})")
    data["stalls_over"] = {float(k): v for k, v in data.get("stalls_over", {}).items()}
    return HostTime(**data)


# --- Reading the kernel's counts ----------------------------------------------------------


def guest_threads(pid, proc=PROC):
    """The thread ids of pid that run the guest: its vCPU threads and its main loop."""
    tids = []
    try:
        names = os.listdir(f"{proc}/{pid}/task")
    except OSError:
        return tids
    for tid in names:
        try:
            with open(f"{proc}/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if tid == str(pid) or comm.startswith("CPU "):
            tids.append(tid)
    return tids


def run_delays(pid, tids, proc=PROC):
    """tid -> (nanoseconds spent waiting for a CPU, times run), for the threads still there."""
    delays = {}
    for tid in tids:
        try:
            with open(f"{proc}/{pid}/task/{tid}/schedstat") as f:
                fields = f.read().split()
            delays[tid] = (int(fields[1]), int(fields[2]))
        except (OSError, IndexError, ValueError):
            continue
    return delays


def windows(samples):
    """Per window of WINDOW_S: (its end, the most any one thread waited in it, the
    longest single wait of any thread that it shows), in ms, from (time, delays) samples.
    The kernel adds a wait to a thread's count when the wait ends, so of the waits that
    end between two samples L apart only the first can have begun before: the longest
    is at least their sum less L, and at least their mean."""
    series = []
    if not samples:
        return series
    start = samples[0][0]
    waited, stall, end = {}, 0.0, None
    for (t0, before), (t1, after) in zip(samples, samples[1:]):
        window_end = start + (int((t1 - start - 1e-9) / WINDOW_S) + 1) * WINDOW_S
        if end is not None and window_end != end:
            series.append((end, max(waited.values(), default=0.0), stall))
            waited, stall = {}, 0.0
        end = window_end
        for tid, (delay, runs) in after.items():
            if tid not in before:
                continue
            grown = (delay - before[tid][0]) / 1e6
            waited[tid] = waited.get(tid, 0.0) + grown
            stall = max(stall, grown - (t1 - t0) * 1000, grown / max(1, runs - before[tid][1]))
    series.append((end, max(waited.values(), default=0.0), stall))
    return series


LIMITS_MS = (5.0, 10.0, 20.0)


def figures_of_series(series, priority=""):
    denied = [w[1] for w in series]
    stalls = [w[2] for w in series]
    return HostTime(measured=True, seconds=len(series) * WINDOW_S, denied_ms=sum(denied),
                    worst_window_ms=max(denied, default=0.0),
                    worst_stall_ms=max(stalls, default=0.0),
                    stalls_over={limit: sum(1 for w in stalls if w > limit) for limit in LIMITS_MS},
                    priority=priority)


# --- Watching a boot ----------------------------------------------------------------------


@dataclass
class Watch:
    pid: int
    samples: list = field(default_factory=list)
    priority: str = ""
    why: str = ""
    done: threading.Event = field(default_factory=threading.Event)
    thread: threading.Thread = None


def _sample(watch):
    tids = []
    while not watch.done.wait(SAMPLE_S):
        # The vCPU threads appear shortly after qemu starts: look again until they are seen.
        if not any(t != str(watch.pid) for t in tids):
            tids = guest_threads(watch.pid)
        delays = run_delays(watch.pid, tids)
        if not delays:
            break  # qemu has ended
        watch.samples.append((time.monotonic(), delays))


def start(pid, raise_priority=True):
    """Starts sampling qemu's guest threads; gives them priority first where allowed."""
    watch = Watch(pid=pid)
    if not os.path.exists(f"{PROC}/{pid}/task/{pid}/schedstat"):
        watch.why = "the kernel keeps no scheduler statistics (/proc/PID/task/TID/schedstat)"
        return watch
    if raise_priority:
        watch.priority = give_priority(pid)
    watch.thread = threading.Thread(target=_sample, args=(watch,), daemon=True)
    watch.thread.start()
    return watch


def stop(watch):
    """Ends the watch; the figures of the time watched."""
    watch.done.set()
    if watch.thread is None:
        return HostTime(why=watch.why, priority=watch.priority)
    watch.thread.join()
    if len(watch.samples) < 2:
        return HostTime(why="the boot ended before two samples", priority=watch.priority)
    return figures_of_series(windows(watch.samples), watch.priority)


# --- Priority -----------------------------------------------------------------------------

NICE = -15  # far above the default 0: a busy loop beside it gets about 3 % of a shared CPU


def give_priority(pid, wait_s=2.0):
    """Raises every thread of qemu (once its vCPU threads exist) to nice NICE. Not
    real-time: a guest that keeps its CPU busy, booting or under a stress test, must not
    lock a host CPU out, and this host may not throttle real-time threads. Only a
    privileged caller may raise priority; anyone else gets a reason."""
    deadline = time.monotonic() + wait_s
    while len(guest_threads(pid)) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        tids = os.listdir(f"{PROC}/{pid}/task")
    except OSError as error:
        return f"normal priority ({error.strerror})"
    try:
        for tid in tids:
            os.setpriority(os.PRIO_PROCESS, int(tid), NICE)
    except OSError as error:
        return f"normal priority ({error.strerror})"
    return f"nice {NICE}"
