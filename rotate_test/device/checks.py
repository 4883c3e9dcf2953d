"""lcd_rotate_test on the emulated device, in the shared "checks" boot: its start-up lines
on the real framebuffer, both pages cleared, the panel showing the turned pattern, the
BMPs, one cycle per key release and Escape's release ending it; and in a boot of its own,
a framebuffer with one page, which it must refuse to map."""
import functools
import io

from devicecheck.judging import LINE, PAGE, PANEL_W, masked, same_lines, shown_page
from devicecheck.records import Boot, Check, Join

NEEDS = ("lcd_rotate_test",)

ROTATE_LINES = """x=0,y=0  sx=639,sy=0
x=479,y=0  sx=639,sy=479
x=0,y=639  sx=0,sy=0
x=479,y=639  sx=0,sy=479
================= lcd_fb_init ===============
fb width:480 height:640 bpp:32
s_vinfo.yoffset:0
307199, src 306560, value ff0000
sdl_flip 0,0 20x480""".splitlines()


def judge_lines(seen):
    return same_lines(seen.lines("rotate.log")[:9], ROTATE_LINES, "start-up lines")


def judge_cycle(seen):
    # Taken after the first key release: one new cycle with both lines and both BMPs.
    lines = seen.lines("rotate-cycle-2.log")
    sizes = seen.text("rotate-cycle-2.bmps").split()
    ok = (lines.count("sdl_flip 0,0 20x480") == 2 and
          lines.count("307199, src 306560, value ff0000") == 2 and
          len(sizes) == 2 and all(s.isdigit() and int(s) > 0 for s in sizes))
    return ok, "a key release did not start one new cycle"


def judge_escape(seen):
    # Pressing Escape does nothing; its release ends the program with status 0.
    after_press = seen.lines("rotate-escape-press.log")
    alive = seen.text("rotate-escape-alive").strip()
    status = seen.text("rotate.status").strip()
    final = seen.lines("rotate.log")
    flips = sum(1 for l in final if l.startswith("sdl_flip"))
    pressed_ok = alive == "1" and sum(1 for l in after_press if l.startswith("sdl_flip")) == 2
    return pressed_ok and status == "0" and flips == 2, f"press ended it or release gave status {status}"


def rotated_pattern():
    """The panel as lcd_rotate_test shows it: black, red rows 620 to 639."""
    red = bytes((0, 0, 255, 0)) * PANEL_W
    return bytes(LINE * 620) + red * 20


def judge_panel(cycle):
    def judge(seen):
        name = f"rotate-{cycle}"
        memory = seen.data(name)
        yoffset = int(seen.info(name).get("yoffset", 0))
        ok = masked(shown_page(memory, yoffset)) == rotated_pattern()
        detail = (f"displayed page at y offset {yoffset} "
                  f"{'shows' if ok else 'does not show'} the rotated pattern")
        if cycle == 1:
            hidden_at = PAGE if yoffset == 0 else 0
            cleared = masked(memory[hidden_at:hidden_at + PAGE]) == bytes(PAGE)
            detail += f"; other page {'cleared' if cleared else 'not cleared'}"
            ok = ok and cleared
        return ok, detail
    return judge


def judge_bmp(name, size, red_test):
    def judge(seen):
        return bmp_verdict(seen.data(name), size, red_test)
    return judge


# A picture is judged once however many checks read it (the judges' tests judge the same
# canned pictures many times over).
@functools.lru_cache(maxsize=8)
def bmp_verdict(data, size, red_test):
    from PIL import Image
    picture = Image.open(io.BytesIO(data)).convert("RGB")
    ok = picture.size == size and picture.tobytes() == pattern(size, red_test)
    return ok, f"{picture.size[0]}x{picture.size[1]}, pattern {'as expected' if ok else 'differs'}"


@functools.lru_cache(maxsize=4)
def pattern(size, red_test):
    """The pixels of a SIZE picture, red where RED_TEST(x, y) holds, else black."""
    w, h = size
    return b"".join((b"\xff\x00\x00" if red_test(x, y) else b"\x00\x00\x00")
                    for y in range(h) for x in range(w))


# The BMPs the program writes: the landscape frame with red columns 0-19 and the turned
# one with red rows 620-639.
TESTM = ((640, 480), lambda x, y: x < 20)
TESTR = ((480, 640), lambda x, y: y >= 620)

# A framebuffer with one page: the program's lines up to its refused mapping, then what it
# prints when the pan to that mapping's page fails; status 1, not a signal.
ONE_PAGE_LINES = ROTATE_LINES[:6] + ["cat't mmap /dev/fb0 "]
ONE_PAGE_FB = "fb 480x640 virtual 480x640 bpp 32 yoffset 0 line 1920 memory 1228800"


def judge_one_page(seen):
    geometry = seen.text("one-page-fb.txt").strip()
    if ONE_PAGE_FB not in geometry.splitlines():
        return False, f"inconclusive: the framebuffer did not have one page ({geometry[:120]})"
    lines = seen.lines("one-page.log")
    status = seen.text("one-page.status").strip()
    ok, detail = same_lines(lines[:len(ONE_PAGE_LINES)], ONE_PAGE_LINES, "lines")
    if status != "1":
        return False, f"exit status {status} (1 expected; above 128 is a signal)"
    return ok, detail


# Last of the shared boot: it quits SDL, after which the panel no longer pans.
JOINS = (Join("checks", ("rotate_test/rotate",), order=80),)
BOOTS = (Boot("rotate-one-page", scenarios=("rotate_test/one_page",),
              plain_modules=("drm_kms_helper",)),)
CHECKS = (
    Check("lcd_rotate_test.lines", ("checks",), NEEDS, judge_lines),
    Check("lcd_rotate_test.cycle", ("checks",), NEEDS, judge_cycle),
    Check("lcd_rotate_test.escape", ("checks",), NEEDS, judge_escape),
    Check("lcd_rotate_test.panel-1", ("checks",), NEEDS, judge_panel(1)),
    Check("lcd_rotate_test.panel-2", ("checks",), NEEDS, judge_panel(2)),
    Check("lcd_rotate_test.bmp-testm", ("checks",), NEEDS, judge_bmp("bmp-testm", *TESTM)),
    Check("lcd_rotate_test.bmp-testr", ("checks",), NEEDS, judge_bmp("bmp-testr", *TESTR)),
    Check("lcd_rotate_test.one-page-refused", ("rotate-one-page",), NEEDS, judge_one_page),
)
