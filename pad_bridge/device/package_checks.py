"""Judging the gikey-core package on a Debian root with systemd (Debian 11 with systemd
247 or Debian 12 with systemd 252, one boot each, the same judges).

The guest installs the tree's gikey-core with apt from the tree's local repository and
writes what followed to deb<release>-package.txt (the release's own exports, apart from
the other release's), one "KEY VALUE" line per observation (the value is the rest of the
line):
whether the unit came up enabled, stayed down until uinput existed and came up once it
did, with nothing error-like said or left waiting meanwhile, came back after SIGKILL and
after six deaths and six restarts in a row, stayed down while disabled whatever its
devices did and was started by each device's arrival once enabled again, what dpkg -r and
dpkg -P left behind, which packages the install pulled in and what its dependencies
reach, and systemd's exposure score of the unit. While the unit ran, the controller
simulator sent its frames and a reader of uinput-gikey recorded the events
(deb<release>-package-evdev.log); later autopkgtest ran the source package's tests
(debian/tests) against the installed package while the simulator moved the sticks, and
wrote its summary (deb<release>-autopkgtest-summary.txt). The checks in checks.py call
the judges of JUDGES.
"""
import re

from devicecheck.observe import Absent

from . import uart_checks

RELEASES = ("11", "12")
PACKAGE = "package.txt"
EVDEV = "package-evdev.log"
AUTOPKGTEST_SUMMARY = "autopkgtest-summary.txt"
# The tests of debian/tests/control: each must pass on the device, none be skipped.
AUTOPKGTESTS = ("sticks-evtest", "sticks-jstest")
PACKAGE_NAME = "gikey-core"
# Package names of the desktop stacks the device's programs must not pull in: X11 (libx11-6),
# SDL (libsdl1.2debian) and PulseAudio (libpulse0).
DESKTOP = ("x11", "sdl", "pulse")
STOPPED = ("inactive", "")  # after removal systemd may no longer know the unit
GONE = ("", "not-installed", "unknown ok not-installed")
EXPOSURE_LIMIT = 2.0
# Where enabling the unit links it: the wants of both its device units.
WANTS_LINKS = tuple(f"/etc/systemd/system/{device}.wants/pad_bridge.service"
                    for device in ("dev-ttyS0.device", "dev-uinput.device"))
# How often the guest kills the daemon, and asks for its restart, in a row.
IN_A_ROW = 6


def boot_name(release):
    return f"debian{release}-package"


def export(release, name):
    """The name of a Debian RELEASE package boot's export NAME."""
    return f"deb{release}-{name}"


def exported(seen, name):
    """The name of the export NAME of the package boot SEEN."""
    return export(re.match(r"debian(\d+)-package$", seen.boot).group(1), name)


def observations(seen, *keys):
    """The values of KEYS in package.txt, by key; Absent names the keys missing."""
    found = {}
    name = exported(seen, PACKAGE)
    for line in seen.lines(name):
        key, _, value = line.partition(" ")
        found[key] = value.strip()
    missing = [k for k in keys if k not in found]
    if missing:
        raise Absent(f"no {', '.join(missing)} in {name} from the {seen.boot} boot")
    return {k: found[k] for k in keys}


def shown(values):
    """The values a judge looked at, for its reason."""
    return ", ".join(f"{k} {v!r}" for k, v in values.items())


def number(value):
    """A whole number the guest wrote, or None ("none", "never", "")."""
    return int(value) if value.isdigit() else None


def judge_enables_unit(seen):
    """apt read the local repository, offered the package on the disk and installed it,
    and the package enabled its unit: it is in the wants of both device units, so that
    either device's arrival asks for it."""
    v = observations(seen, "repository-update-status", "repository-candidate", "install-status",
                     "package-state", "enabled", "wants-links")
    candidate, _, on_disk = v["repository-candidate"].partition(" of ")
    ok = (v["repository-update-status"] == "0" and candidate != "" and candidate == on_disk and
          v["install-status"] == "0" and v["package-state"] == "install ok installed" and
          v["enabled"] == "enabled" and sorted(v["wants-links"].split()) == list(WANTS_LINKS))
    return ok, shown(v)


def judge_waits_for_uinput(seen):
    """Without uinput the unit's start waits for the device and gives up, leaving it
    inactive with no process; once uinput is loaded it becomes active with a main
    process."""
    v = observations(seen, "uinput-node-before", "before-uinput-state", "before-uinput-pid",
                     "active-after-modprobe-ms", "after-uinput-state", "main-pid")
    if v["uinput-node-before"] != "absent":
        return False, "uinput was registered before modprobe: nothing to prove; " + shown(v)
    ok = (v["before-uinput-state"] == "inactive" and v["before-uinput-pid"] == "none" and
          number(v["active-after-modprobe-ms"]) is not None and
          v["after-uinput-state"] == "active" and number(v["main-pid"]) not in (None, 0))
    return ok, shown(v)


def judge_restart_after_kill(seen):
    """The main process killed with SIGKILL comes back as a new process, counted as a
    restart, and the unit is active again."""
    v = observations(seen, "main-pid", "killed", "restarted-pid", "restarts",
                     "restarted-state")
    killed = number(v["killed"])
    ok = (killed not in (None, 0) and v["killed"] == v["main-pid"] and
          number(v["restarted-pid"]) not in (None, 0, killed) and
          number(v["restarts"]) not in (None, 0) and v["restarted-state"] == "active")
    return ok, shown(v)


def judge_quiet_without_uinput(seen):
    """A start asked for while uinput is missing (the installation's, the serial line's
    arrival) is skipped quietly: dpkg says nothing error-like, no job is left waiting for
    the device, and the journal has no error-like line about the unit or its devices."""
    v = observations(seen, "install-errors", "install-jobs", "install-journal-errors",
                     "without-uinput-jobs", "without-uinput-journal-errors")
    return all(value == "none" for value in v.values()), shown(v)


def judge_never_gives_up(seen):
    """Killed IN_A_ROW times in a row, each time as soon as it was back, the daemon comes
    back every time, and IN_A_ROW restarts in a row all succeed: no start limit leaves the
    device without its sticks."""
    v = observations(seen, "deaths-in-a-row", "after-deaths-state", "restarts-in-a-row",
                     "after-restarts-state")
    ok = (v["deaths-in-a-row"] == f"{IN_A_ROW} back {IN_A_ROW}" and
          v["restarts-in-a-row"] == f"{IN_A_ROW} done {IN_A_ROW}" and
          v["after-deaths-state"] == "active" and v["after-restarts-state"] == "active")
    return ok, shown(v)


def judge_disabled_stays_down(seen):
    """Disabled, the unit is started by no event of its devices: neither their change
    events nor their arrival (uinput's module loaded again, the serial line added as at
    boot)."""
    v = observations(seen, "disable-status", "disabled", "disabled-uinput-arrival-status",
                     "disabled-after-events")
    if v["disabled-uinput-arrival-status"] != "0":
        return False, "uinput could not be unloaded and loaded again: nothing to prove; " + shown(v)
    ok = (v["disable-status"] == "0" and v["disabled"] == "disabled" and
          v["disabled-after-events"] == "inactive none")
    return ok, shown(v)


def judge_enabled_starts_on_devices(seen):
    """Enabled, the unit starts when both devices are there, whenever they come: on
    uinput's arrival, on the serial line's, and, after the serial line came without uinput
    (skipped), on uinput's late arrival; a change event of a device leaves the running
    daemon alone."""
    v = observations(seen, "after-change-pid", "enable-status", "enabled-again-state",
                     "started-by-uinput", "started-by-serial-line",
                     "serial-line-without-uinput", "started-by-late-uinput")
    before, _, after = v["after-change-pid"].partition(" ")
    ok = (number(before) not in (None, 0) and before == after and v["enable-status"] == "0" and
          v["enabled-again-state"] == "inactive" and
          v["serial-line-without-uinput"] == "inactive none" and
          all(v[k] == "active" for k in ("started-by-uinput", "started-by-serial-line",
                                         "started-by-late-uinput")))
    return ok, shown(v)


def judge_frames_reach_uinput(seen):
    """The simulator's frames reached uinput-gikey through the installed unit: it
    answered, no value reported that no frame sent, the last frame's values reported last
    and some frame of every phase reported. Frames lost here and there and their timing
    are the UART boots' to judge."""
    lines = seen.lines(exported(seen, EVDEV))
    if "name uinput-gikey" not in lines:
        return False, "the reader did not find uinput-gikey"
    status = observations(seen, "frames-status")["frames-status"]
    if status != "answered":
        return False, f"frames-status {status!r}"
    record = uart_checks.load_record(seen.companion_log)
    if record is None:
        return False, "no record from the controller simulator"
    if record.get("status") != "schedule sent":
        return False, f"controller simulator: {record.get('status')}"
    sent = uart_checks.sent_frames(record)
    if not sent:
        return False, "the controller simulator sent no frame"
    states = uart_checks.decoded_states(lines)
    state_of, false_states = uart_checks.match(sent, states)
    faults = []
    if false_states:
        faults.append(f"{len(false_states)} values no frame sent, in order, gives "
                      f"(first {false_states[0][1]})")
    last = states[-1] if states else None
    if last != sent[-1].values:
        faults.append(f"the last frame's {sent[-1].values} not reported last ({last})")
    reported = {sent[k].phase for k, state in enumerate(state_of) if state is not None}
    silent = [p for p in dict.fromkeys(s.phase for s in sent) if p not in reported]
    if silent:
        faults.append(f"no frame reported of: {', '.join(silent)}")
    return not faults, "; ".join([f"{len(states)} reports of {len(sent)} frames"] + faults)


def judge_removal_leaves_nothing(seen):
    """dpkg -r stops the unit and removes the package's files; the enablement link in
    /etc goes only with dpkg -P, after which nothing of the package is left."""
    v = observations(seen, "removal-status", "removed-state", "removed-pid", "removed-enabled",
                     "removed-files", "purge-status", "purged-left", "purged-package-state")
    ok = (v["removal-status"] == "0" and v["removed-state"] in STOPPED and
          v["removed-pid"] == "none" and
          v["removed-enabled"] not in ("enabled", "enabled-runtime") and
          v["removed-files"] == "none" and v["purge-status"] == "0" and
          v["purged-left"] == "none" and v["purged-package-state"] in GONE)
    return ok, shown(v)


def judge_pulls_no_x11(seen):
    """Installing the package adds that package alone, and nothing it depends on, however
    far (every package its Depends and Pre-Depends reach, alternatives included, as apt
    resolves them on the device), names X11, SDL or PulseAudio: it needs none of them even
    where they are installed (the root of the update screen has SDL, so X11 and
    PulseAudio)."""
    v = observations(seen, "install-status", "depends", "new-packages", "reached")
    reached = v["reached"].split()
    desktop = [p for p in reached + [v["depends"].lower()] if any(d in p for d in DESKTOP)]
    ok = (v["install-status"] == "0" and v["new-packages"].split() == [PACKAGE_NAME] and
          PACKAGE_NAME in reached and "libc6" in reached and not desktop)
    return ok, shown(v)


def judge_exposure(seen):
    """systemd-analyze security rates the unit's exposure at EXPOSURE_LIMIT or below."""
    exposure = observations(seen, "exposure")["exposure"]
    try:
        ok = float(exposure) <= EXPOSURE_LIMIT
    except ValueError:
        ok = False
    return ok, f"exposure {exposure!r} (at most {EXPOSURE_LIMIT})"


def judge_autopkgtest(seen):
    """autopkgtest ran every test of the source package against the installed packages
    on the device (the null server: no network, their Depends installed) while the
    controller simulator moved each stick to its extremes and back: its summary says PASS
    for each (SKIP: no stick moved; FAIL: an extreme or the centre never shown, or the
    test could not run) and it exited 0."""
    status = observations(seen, "autopkgtest-status")["autopkgtest-status"]
    results = {}
    for line in seen.lines(exported(seen, AUTOPKGTEST_SUMMARY)):
        name, _, result = line.partition(" ")
        results[name] = result.strip()
    wrong = [f"{t} {results.get(t, 'not in the summary')!r}" for t in AUTOPKGTESTS
             if results.get(t, "").split()[:1] != ["PASS"]]
    technician = (uart_checks.load_record(seen.companion_log) or {}).get("technician", {})
    moved = f"the simulator's technician: {technician.get('status', 'no record')}, " \
        f"{technician.get('rounds', 0)} rounds"
    ok = not wrong and status == "0"
    return ok, "; ".join(wrong + [f"autopkgtest-status {status!r}", moved])


JUDGES = (
    ("package-enables-unit", judge_enables_unit),
    ("package-waits-for-uinput", judge_waits_for_uinput),
    ("package-quiet-without-uinput", judge_quiet_without_uinput),
    ("package-restart-after-kill", judge_restart_after_kill),
    ("package-never-gives-up", judge_never_gives_up),
    ("package-disabled-stays-down", judge_disabled_stays_down),
    ("package-enabled-starts-on-devices", judge_enabled_starts_on_devices),
    ("package-frames-reach-uinput", judge_frames_reach_uinput),
    ("package-removal-leaves-nothing", judge_removal_leaves_nothing),
    ("package-pulls-no-x11", judge_pulls_no_x11),
    ("package-exposure", judge_exposure),
    ("package-autopkgtest", judge_autopkgtest),
)
