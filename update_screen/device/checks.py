"""fwupdate_screen on the emulated device: the update with a stand-in update script that
reads the panel back at each percentage, in a boot of its own (its "poweroff" ends the
device), across a power cut with its payload on ext4 (powercut.py judges that), and on
Debian roots with systemd and the framebuffer console bound (debian_checks.py)."""
import functools
import re

from devicecheck.judging import PAGE, rgb, same_lines
from devicecheck.records import Boot, Check, Disk, Join

from . import debian_checks, powercut

NEEDS = ("fwupdate_screen",)

# The percentages the stand-in update script writes, in order, per boot: handed to the
# guest on the kernel command line. "start": no progress file yet (reads as 0); "57%"
# reads as 57. A step's panel is exported as fw-<step without "%">.
STEPS = {
    "update": ("start", "1", "42", "57%", "50", "99", "100"),
    "demo": tuple(str(v) for v in range(0, 101, 10)),
}


def steps_word(boot):
    return f"gikey.steps={','.join(STEPS[boot])}"


def step_name(step):
    return step.rstrip("%")


BAR_COLUMNS = range(346, 378)
BAR_ROWS = range(200, 440)


def is_bar(px):
    r, g, b = px
    return r > 80 and r > g + 30 and r > b + 30


def is_field(px):
    return all(abs(v - w) < 25 for v, w in zip(px, (28, 33, 39)))


def expected_fill(step):
    value = 0 if step == "start" else max(0, min(100, int(step_name(step))))
    return max(1, value * 240 // 100)


def judge_lines(seen):
    # The three picture lines in load order, then "done".
    head = [re.sub(r"^0x[0-9a-f]*:", "0x:", l) for l in seen.lines("fwupdate.log")[:4]]
    return same_lines(head, ["0x:640x480@3chn", "0x:640x480@3chn", "0x:240x32@3chn", "done"],
                      "picture lines or done")


def judge_poweroff(seen):
    fallback = seen.text("fw-fallback").strip()
    return fallback == "0", "the device did not power off by itself"


def judge_bar(step, export=None):
    def judge(seen):
        """Rows 440 - fill to 439 of the bar frame show the bar, the rows above the field."""
        page = seen.data(export or f"fw-{step_name(step)}")
        if len(page) < PAGE:
            return False, f"panel dump of {len(page)} bytes"
        ok, reason = bar_verdict(page, expected_fill(step))
        # A page read back without the flip it waited for shows an earlier step.
        unflipped = f"update: the screen did not flip for {step}"
        if any(line.strip() == unflipped for line in seen.console.splitlines()):
            reason += "; read back without a flip"
        return ok, reason
    return judge


# A page is judged once however many checks read it (the judges' tests judge the same
# canned pages many times over).
@functools.lru_cache(maxsize=32)
def bar_verdict(page, fill):
    def row_share(r, test):
        return sum(test(rgb(page, c, r)) for c in BAR_COLUMNS) / len(BAR_COLUMNS)

    bad_bar = [r for r in range(440 - fill, 440) if row_share(r, is_bar) < 0.9]
    bad_field = [r for r in range(200, 440 - fill) if row_share(r, is_field) < 0.9]
    seen_rows = 0
    while seen_rows < 240 and row_share(439 - seen_rows, is_bar) >= 0.9:
        seen_rows += 1
    outside = [r for r in BAR_ROWS
               if is_bar(rgb(page, 345, r)) or is_bar(rgb(page, 378, r))]
    ok = not bad_bar and not bad_field and not outside
    return ok, (f"bar rows seen {seen_rows}, expected {fill}; "
                f"bar outside the frame in {len(outside)} rows")


def judge_done(seen, export="fw-done"):
    """The completion picture: the gold circle, no bar, no title text."""
    page = seen.data(export)
    if len(page) < PAGE:
        return False, f"panel dump of {len(page)} bytes"
    return done_verdict(page)


@functools.lru_cache(maxsize=32)
def done_verdict(page):
    def share(xs, ys, test):
        points = [(x, y) for x in xs for y in ys]
        return sum(test(rgb(page, y, 639 - x)) for x, y in points) / len(points)

    gold = share(range(301, 341), range(304, 344),
                 lambda p: p[0] > 170 and p[1] > 130 and p[2] < 150 and p[0] > p[2] + 60)
    bar = share(range(200, 440), range(346, 378), is_bar)
    white = share(range(151, 300), range(300, 340), lambda p: min(p) > 200)
    ok = gold > 0.4 and bar < 0.02 and white < 0.005
    return ok, f"gold circle {gold:.2f}, bar {bar:.2f}, white title {white:.3f}"


def step_order(step):
    return -1 if step == "start" else int(step_name(step))


def bar_checks():
    """One check per percentage, on the boots that write it, in the order of the values."""
    steps = sorted({step_name(s) for boot_steps in STEPS.values() for s in boot_steps},
                   key=step_order)
    return tuple(Check(f"fwupdate_screen.bar-{s}",
                       tuple(b for b, ss in STEPS.items() if s in map(step_name, ss)),
                       NEEDS, judge_bar(s)) for s in steps)


BOOTS = (
    # Once an SDL program has quit, the framebuffer no longer pans to its second page:
    # the update has a boot of its own.
    Boot("update", scenarios=("update_screen/update",), append=(steps_word("update"),)),
    # The update across a power cut, its payload on an ext4 disk read back on the host.
    Boot("powercut", scenarios=("update_screen/powercut",), disks=(Disk("update", 64, "ext4"),),
         modules=("ext4",)),
) + debian_checks.BOOTS
# Last in the demo: its poweroff ends the device.
JOINS = (Join("demo", ("update_screen/update",), append=(steps_word("demo"),), order=90),)
UPDATE = ("update", "demo")

CHECKS = (
    Check("fwupdate_screen.lines", UPDATE, NEEDS, judge_lines),
) + bar_checks() + (
    Check("fwupdate_screen.done-screen", UPDATE, NEEDS, judge_done),
    Check("fwupdate_screen.poweroff", UPDATE, NEEDS, judge_poweroff),
    Check("fwupdate_screen.power-cut", ("powercut",), NEEDS, powercut.judge_powercut_payload),
    Check("fwupdate_screen.power-cut-order", ("powercut",), NEEDS, powercut.judge_powercut_order),
) + debian_checks.checks(judge_bar, judge_done)
