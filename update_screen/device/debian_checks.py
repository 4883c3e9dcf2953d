"""fwupdate_screen on Debian roots with systemd and the framebuffer console bound (the
roots with SDL 1.2 that scripts/debian-root.sh RELEASE --screens builds): the tree's
gikey-screens package installed with dpkg, the screen started by a systemd unit and from
a console login on tty1. Judged on the page the panel shows (the one at the
framebuffer's y offset when each screen was due), on the console's state then (the
shown terminal in graphics mode, so that the framebuffer console does not draw over
it), and on how the screen was started."""
import functools
import re

from devicecheck.records import Check, Disk, own_root_boot

PROGRAM = "fwupdate_screen"
NEEDS = (PROGRAM,)
RELEASES = ("11", "12")
STARTS = ("unit", "login")
# Few steps: each boot of a Debian root takes about a minute under emulation.
STEPS = ("start", "42", "100")
# The screens the stand-in update script exports, in order: one per step, then the
# completion picture.
SCREENS = STEPS + ("done",)
# The picture lines of the screen's standard output, in load order, then "done".
LINES = ["0x:640x480@3chn", "0x:640x480@3chn", "0x:240x32@3chn", "done"]


def export(release, name):
    """The name of a Debian RELEASE boot's export: of its own, apart from the image's
    boots' and the other release's."""
    return f"deb{release}-{name}"


def shown(release, screen):
    """The export of the page the panel showed for SCREEN."""
    return export(release, f"shown-{screen}")


def release_of(seen):
    return re.match(r"debian(\d+)-", seen.boot).group(1)


def boot_name(release, start):
    return f"debian{release}-update-{start}"


def debian_boot(release, start):
    """The update on the Debian RELEASE root with SDL, started as START says; the panel's
    driver takes its second page from the kernel command line (modprobe reads it there).
    The root is the one of this commit, linked by the preparation."""
    return own_root_boot(
        boot_name(release, start), "{work}/{boot}-root",
        ("update_screen/debian-update",), memory_mib=1024, watchdog_s=1200,
        fixtures=("gikey_debs",),
        prepare=("bash", "{top}/device/own-root-prepare.sh", "{build}", "{work}/{boot}-debs",
                 "{work}/{boot}-root", release, "gikey-screens", "--screens"),
        disks=(Disk("debs", 32, "ext4", "{work}/{boot}-debs"),),
        append=(f"gikey.release={release}", f"gikey.start={start}",
                f"gikey.steps={','.join(STEPS)}",
                "drm_kms_helper.drm_fbdev_overalloc=200"))


BOOTS = tuple(debian_boot(r, s) for r in RELEASES for s in STARTS)


def release_boots(release):
    return tuple(boot_name(release, s) for s in STARTS)


def judge_screens_shown(screen_judges):
    """Every screen on the page the panel showed: SCREEN_JUDGES maps a screen to the
    judge of its export (the bar at its fill, the completion picture)."""
    def judge(seen):
        wrong = []
        for screen in SCREENS:
            ok, reason = screen_judges[screen](seen)
            if not ok:
                wrong.append(f"{screen}: {reason}")
        return not wrong, "; ".join(wrong) or f"{len(SCREENS)} screens shown"
    return judge


def console_lines(seen):
    """{screen: (terminal, mode, y offset)} of the console's state at each screen."""
    states = {}
    for line in seen.lines(export(release_of(seen), "console.txt")):
        m = re.match(r"(\S+) \S+ vt (-?\d+) mode (\S+) yoffset (-?\d+)$", line)
        if m:
            states[m.group(1)] = (int(m.group(2)), m.group(3), int(m.group(4)))
    return states


def judge_console_graphics(seen):
    """At every screen the same terminal is shown, in graphics mode."""
    states = console_lines(seen)
    missing = [s for s in SCREENS if s not in states]
    if missing:
        return False, f"no console state at {', '.join(missing)}"
    terminals = {states[s][0] for s in SCREENS}
    text = [s for s in SCREENS if states[s][1] != "graphics"]
    ok = not text and len(terminals) == 1
    return ok, (f"terminals {sorted(terminals)}; in text mode at {', '.join(text) or 'none'}")


def judge_started_as_asked(seen):
    """The unit's boot ran the screen in its unit; the login's in a login session on
    tty1."""
    facts = dict(line.split(" ", 1)
                 for line in seen.lines(export(release_of(seen), "start.txt")) if " " in line)
    cgroup = facts.get("cgroup", "")
    if seen.boot.endswith("-unit"):
        ok = cgroup.endswith("/gikey-update.service")
    else:
        session = re.search(r"/session-(\w+)\.scope$", cgroup)
        ok = session is not None and any(
            s.split()[0] == session.group(1) and "tty1" in s.split()
            for s in facts.get("sessions", "").split(";") if s.strip())
    return ok, f"control group {cgroup!r}, sessions {facts.get('sessions', '')!r}"


def judge_lines_and_poweroff(seen):
    """Installed by dpkg; the picture lines, "done", and the call of "poweroff"."""
    release = release_of(seen)
    installed = seen.text(export(release, "install-status")).strip() == "0"
    head = [re.sub(r"^0x[0-9a-f]*:", "0x:", line)
            for line in seen.lines(export(release, "fwupdate.log"))[:4]]
    facts = seen.lines(export(release, "start.txt"))
    powered_off = "poweroff poweroff asked" in facts
    ok = installed and head == LINES and powered_off
    return ok, f"installed {installed}, lines {head}, poweroff asked {powered_off}"


def checks(judge_bar, judge_done):
    """The checks of each release's two boots. JUDGE_BAR(step, export) is the judge of a
    progress screen, JUDGE_DONE(seen, export) judges the completion picture."""
    def table(r):
        screen_judges = {s: judge_bar(s, shown(r, s)) for s in STEPS}
        screen_judges["done"] = functools.partial(judge_done, export=shown(r, "done"))
        return (("screens-shown", judge_screens_shown(screen_judges)),
                ("console-in-graphics", judge_console_graphics),
                ("started-as-asked", judge_started_as_asked),
                ("lines-and-poweroff", judge_lines_and_poweroff))
    return tuple(Check(f"{PROGRAM}.debian{r}-{suffix}", release_boots(r), NEEDS, judge)
                 for r in RELEASES for suffix, judge in table(r))
