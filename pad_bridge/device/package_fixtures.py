"""The package boot's canned observations: what the guest exports on a device on which
the package behaved, the controller simulator's record of its frames, and the faults each
package check exists for, for the judges' tests (package_checks_test.py) and the
framework's (canned.py)."""
import functools

from devicecheck.judging import text
from devicecheck.observe import canned as seen_from
from pad_bridge.tools import controller_sim

from . import checks, package_checks, uart_checks, uart_fixtures

RELEASES = package_checks.RELEASES
JUDGES = dict(package_checks.JUDGES)
WANTS_LINK = package_checks.WANTS_LINKS[0]
NONE = "none"
# Each release's packages: their version and what dpkg-shlibdeps makes them depend on.
VERSION = {"11": "1.0.0-2~deb11u1", "12": "1.0.0-2~deb12u1"}
DEPENDS = {"11": "libc6 (>= 2.28)", "12": "libc6 (>= 2.34)"}
REACHED = {"11": "gcc-10-base gikey-core libc6 libcrypt1 libgcc-s1",
           "12": "gcc-12-base gikey-core libc6 libgcc-s1"}
# What the guest writes on a device that behaved, in its order (the release's values
# filled in by good()).
GOOD = (
    ("repository-update-status", "0"),
    ("repository-candidate", None),
    ("install-status", "0"),
    ("depends", None),
    ("package-state", "install ok installed"),
    ("new-packages", "gikey-core"),
    ("reached", None),
    ("enabled", "enabled"),
    ("wants-links", " ".join(package_checks.WANTS_LINKS)),
    ("exposure", "1.7"),
    ("before-uinput-state", "inactive"),
    ("before-uinput-pid", "none"),
    ("install-errors", NONE),
    ("install-jobs", NONE),
    ("install-journal-errors", NONE),
    ("uinput-node-before", "absent"),
    ("active-after-modprobe-ms", "840"),
    ("after-uinput-state", "active"),
    ("main-pid", "412"),
    ("frames-status", "answered"),
    ("killed", "412"),
    ("restarted-pid", "437"),
    ("restarts", "1"),
    ("restarted-state", "active"),
    ("deaths-in-a-row", "6 back 6"),
    ("after-deaths-state", "active"),
    ("restarts-in-a-row", "6 done 6"),
    ("after-restarts-state", "active"),
    ("after-change-pid", "463 463"),
    ("disable-status", "0"),
    ("disabled", "disabled"),
    ("disabled-uinput-arrival-status", "0"),
    ("disabled-after-events", "inactive none"),
    ("enable-status", "0"),
    ("enabled-again-state", "inactive"),
    ("started-by-uinput", "active"),
    ("started-by-serial-line", "active"),
    ("serial-line-without-uinput", "inactive none"),
    ("without-uinput-jobs", NONE),
    ("without-uinput-journal-errors", NONE),
    ("started-by-late-uinput", "active"),
    ("removal-status", "0"),
    ("removed-state", "inactive"),
    ("removed-pid", "none"),
    ("removed-enabled", ""),
    ("removed-files", "none"),
    ("purge-status", "0"),
    ("purged-left", "none"),
    ("purged-package-state", ""),
    ("autopkgtest-status", "0"),
    ("autopkgtest-ms", "52000"),
)
# The boot's companion: the simulator with the boot's schedule, then the technician.
RECORD = {**uart_fixtures.make_record(**checks.PACKAGE_SCHEDULE),
          "technician": {"status": "stopped by the device", "rounds": 41}}
SENT = uart_checks.sent_frames(RECORD)


def companion_log(release="11", record=RECORD):
    return uart_fixtures.companion_log(record, package_checks.boot_name(release))


def good(release):
    filled = {"repository-candidate": f"{VERSION[release]} of {VERSION[release]}",
              "depends": DEPENDS[release], "reached": REACHED[release]}
    return {k: filled.get(k, v) for k, v in GOOD}


def package(changed=None, dropped=(), release="11"):
    """package.txt of a device that behaved, with values changed and keys dropped."""
    values = {**good(release), **(changed or {})}
    return {package_checks.export(release, package_checks.PACKAGE):
            text([f"{k} {v}" for k, v in values.items() if k not in dropped])}


def evdev(skip=(), extra=None, release="11"):
    """The reader's log of a bridge that reports every frame when it comes (those whose
    index is in skip not at all; extra: more events before frame i's)."""
    total = uart_checks.wire_length(RECORD) - len(controller_sim.ANSWER)
    per_read = uart_fixtures.bridge(SENT, uart_fixtures.cut(total, [6]), skip)
    for frame, events in (extra or {}).items():
        per_read[frame + 1] = events + per_read[frame + 1]  # read 0: the answer alone
    events = [e for read in per_read for e in read]
    return {package_checks.export(release, package_checks.EVDEV):
            text(["name uinput-gikey", "ready"] + events)}


def autopkgtest(results=None, release="11"):
    """autopkgtest's summary: every test passed, or as RESULTS says."""
    results = results or {t: "PASS" for t in package_checks.AUTOPKGTESTS}
    return {package_checks.export(release, package_checks.AUTOPKGTEST_SUMMARY):
            text([f"{t:<20} {r}" for t, r in results.items()])}


def canned(release="11"):
    """What the package boot of a device that behaved leaves: (exports by name, companion
    log)."""
    journal = {package_checks.export(release, "package-journal.txt"):
               text(["Started gikey controller bridge."])}
    return ({**package(release=release), **evdev(release=release), **journal,
             **autopkgtest(release=release)}, companion_log(release))


def seen_with(exports=None, log=None, release="11"):
    exports_good, log_good = canned(release)
    return seen_from(package_checks.boot_name(release), {**exports_good, **(exports or {})},
                     companion_log=log_good if log is None else log)


def failing(seen):
    return {suffix for suffix, judge in JUDGES.items() if not judge(seen)[0]}


def phase_frames(name):
    return {k for k, s in enumerate(SENT) if s.phase == name}


CLOSING = phase_frames(uart_checks.CLOSING)
def faults(release):
    """(check, what the faulty device exports instead, what the reason shows) of the
    RELEASE boot; each fails only its check."""
    version = VERSION[release]
    changed = functools.partial(package, release=release)
    events = functools.partial(evdev, release=release)
    summary = functools.partial(autopkgtest, release=release)
    skipped = "SKIP exit status 77 and marked as skippable"
    return [
        ("package-enables-unit", changed({"enabled": "disabled"}), "enabled 'disabled'"),
        ("package-enables-unit", changed({"repository-update-status": "100"}),
         "repository-update-status '100'"),
        ("package-enables-unit", changed({"repository-candidate": f"(none) of {version}"}),
         "(none) of"),
        ("package-enables-unit",
         changed({"repository-candidate": f"1.0.0-1~deb{release}u1 of {version}"}),
         f"1.0.0-1~deb{release}u1 of"),
        ("package-enables-unit", changed({"wants-links": "none"}), "wants-links 'none'"),
        ("package-enables-unit", changed({"wants-links": "/etc/systemd/system/multi-user.target."
                                                         "wants/pad_bridge.service"}),
         "multi-user.target"),
        ("package-enables-unit", changed({"wants-links": WANTS_LINK}), WANTS_LINK),
        ("package-enables-unit", changed({"package-state": "install ok half-configured"}),
         "half-configured"),
        ("package-waits-for-uinput", changed({"before-uinput-state": "activating"}),
         "before-uinput-state 'activating'"),
        ("package-waits-for-uinput", changed({"before-uinput-state": "active",
                                              "before-uinput-pid": "398"}),
         "before-uinput-pid '398'"),
        ("package-waits-for-uinput", changed({"uinput-node-before": "present"}),
         "nothing to prove"),
        ("package-waits-for-uinput", changed({"active-after-modprobe-ms": "never",
                                              "after-uinput-state": "inactive"}),
         "active-after-modprobe-ms 'never'"),
        ("package-quiet-without-uinput",
         changed({"install-errors": "Job for pad_bridge.service timed out."}), "timed out"),
        ("package-quiet-without-uinput",
         changed({"install-errors": "Could not execute systemctl:  at /usr/bin/deb-systemd-invoke "
                                    "line 145."}), "Could not execute"),
        ("package-quiet-without-uinput",
         changed({"install-jobs": "41 dev-uinput.device start running"}), "dev-uinput.device"),
        ("package-quiet-without-uinput",
         changed({"without-uinput-journal-errors":
                  "Dependency failed for gikey controller bridge"}),
         "Dependency failed"),
        ("package-quiet-without-uinput",
         changed({"install-journal-errors": "pad_bridge.service: Job pad_bridge.service/start "
                                            "timed out."}), "timed out"),
        ("package-never-gives-up", changed({"deaths-in-a-row": "6 back 5",
                                            "after-deaths-state": "failed"}), "6 back 5"),
        ("package-never-gives-up", changed({"restarts-in-a-row": "6 done 4"}), "6 done 4"),
        ("package-never-gives-up", changed({"after-restarts-state": "failed"}),
         "after-restarts-state 'failed'"),
        ("package-disabled-stays-down", changed({"disabled-after-events": "active 502"}),
         "active 502"),
        ("package-disabled-stays-down", changed({"disabled": "enabled"}), "disabled 'enabled'"),
        ("package-disabled-stays-down", changed({"disabled-uinput-arrival-status": "1"}),
         "nothing to prove"),
        ("package-enabled-starts-on-devices", changed({"started-by-late-uinput": "inactive"}),
         "started-by-late-uinput 'inactive'"),
        ("package-enabled-starts-on-devices", changed({"started-by-serial-line": "inactive"}),
         "started-by-serial-line 'inactive'"),
        ("package-enabled-starts-on-devices", changed({"started-by-uinput": "activating"}),
         "started-by-uinput 'activating'"),
        ("package-enabled-starts-on-devices", changed({"after-change-pid": "463 511"}), "463 511"),
        ("package-enabled-starts-on-devices",
         changed({"serial-line-without-uinput": "failed none"}), "failed none"),
        ("package-restart-after-kill", changed({"restarted-pid": "none", "restarts": "0"}),
         "restarted-pid 'none'"),
        ("package-restart-after-kill", changed({"restarted-pid": "412"}), "restarted-pid '412'"),
        ("package-restart-after-kill", changed({"restarted-state": "activating"}),
         "restarted-state 'activating'"),
        ("package-frames-reach-uinput", events(extra={20: ["event 3 0 255", "event 0 0 0"]}),
         "1 values no frame sent"),
        ("package-frames-reach-uinput", events(skip=CLOSING), "(0, 0) not reported last"),
        ("package-frames-reach-uinput", events(skip=phase_frames("every 16 ms")),
         "no frame reported of: every 16 ms"),
        ("package-frames-reach-uinput",
         {package_checks.export(release, package_checks.EVDEV):
          text(["no input device named uinput-gikey"])}, "did not find"),
        ("package-frames-reach-uinput", changed({"frames-status": "no answer"}), "no answer"),
        ("package-removal-leaves-nothing", changed({"removed-state": "active",
                                                    "removed-pid": "437"}), "removed-pid '437'"),
        ("package-removal-leaves-nothing", changed({"removed-enabled": "enabled"}),
         "removed-enabled 'enabled'"),
        ("package-removal-leaves-nothing", changed({"removed-files": "/usr/sbin/pad_bridge"}),
         "removed-files '/usr/sbin/pad_bridge'"),
        ("package-removal-leaves-nothing", changed({"purged-left": WANTS_LINK}), WANTS_LINK),
        ("package-removal-leaves-nothing", changed({"purged-package-state":
                                                    "deinstall ok config-files"}), "config-files"),
        ("package-pulls-no-x11",
         changed({"new-packages": "gikey-core libx11-6 libx11-data libxcb1"}), "libx11-6"),
        ("package-pulls-no-x11", changed({"depends": f"{DEPENDS[release]}, libsdl1.2debian"}),
         "libsdl1.2debian"),
        ("package-pulls-no-x11", changed({"reached": REACHED[release] + " libpulse0"}),
         "libpulse0"),
        ("package-pulls-no-x11", changed({"reached": "none"}), "reached 'none'"),
        ("package-exposure", changed({"exposure": "4.2"}), "exposure '4.2'"),
        ("package-exposure", changed({"exposure": "unknown"}), "exposure 'unknown'"),
        ("package-autopkgtest", summary({"sticks-evtest": "PASS", "sticks-jstest": skipped}),
         f"sticks-jstest '{skipped}'"),
        ("package-autopkgtest", summary({"sticks-evtest": "FAIL non-zero exit status 1",
                                         "sticks-jstest": "PASS"}),
         "sticks-evtest 'FAIL non-zero exit status 1'"),
        ("package-autopkgtest", summary({"sticks-evtest": "PASS"}),
         "sticks-jstest 'not in the summary'"),
        ("package-autopkgtest", changed({"autopkgtest-status": "2"}), "autopkgtest-status '2'"),
    ]
