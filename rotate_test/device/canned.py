"""What lcd_rotate_test leaves in the "checks" boot of a device that behaved, and the
faults its checks exist for, for the judges' tests (here and across every program's)."""
import io

from devicecheck.judging import PAGE, text

from . import checks

LOG = checks.ROTATE_LINES + checks.ROTATE_LINES[-2:]
ONE_PAGE_LOG = checks.ONE_PAGE_LINES + ["s_vinfo.yoffset:0", "FBIOPAN_DISPLAY fail"]


def rotate_memory(hidden_clear=True, red=True):
    pattern = checks.rotated_pattern() if red else bytes(PAGE)
    other = bytes(PAGE) if hidden_clear else b"\xff" * PAGE
    return pattern + other


def bmp(size, red_test):
    from PIL import Image
    picture = Image.new("RGB", size)
    for y in range(size[1]):
        for x in range(size[0]):
            if red_test(x, y):
                picture.putpixel((x, y), (255, 0, 0))
    out = io.BytesIO()
    picture.save(out, format="BMP")
    return out.getvalue()


# Built once: the BMP fixtures take a moment.
TESTM = bmp(*checks.TESTM)
TESTR = bmp(*checks.TESTR)


def canned(boot, scratch):
    """(exports, disks, companion log) of BOOT; scratch: a folder for disk images."""
    if boot == "rotate-one-page":
        return {"one-page-fb.txt": text([checks.ONE_PAGE_FB]),
                "one-page.log": text(ONE_PAGE_LOG), "one-page.status": b"1\n"}, {}, ""
    if boot != "checks":
        return {}, {}, ""
    top = {"yoffset": "0"}
    return {
        "rotate-1": (rotate_memory(), top),
        "rotate-2": (rotate_memory(hidden_clear=False), top),
        "bmp-testm": TESTM,
        "bmp-testr": TESTR,
        "rotate-cycle-2.log": text(LOG),
        "rotate-cycle-2.bmps": b"921654 921654\n",
        "rotate-escape-press.log": text(LOG),
        "rotate-escape-alive": b"1\n",
        "rotate.status": b"0\n",
        "rotate.log": text(LOG),
    }, {}, ""


# (check, export, what the faulty device exports instead); each fails only its check.
FAULTS = [
    ("lcd_rotate_test.lines", "rotate.log", text(LOG[1:])),
    ("lcd_rotate_test.cycle", "rotate-cycle-2.bmps", b"921654 0\n"),
    ("lcd_rotate_test.escape", "rotate-escape-alive", b"0\n"),
    ("lcd_rotate_test.panel-1", "rotate-1", (rotate_memory(hidden_clear=False), {"yoffset": "0"})),
    ("lcd_rotate_test.panel-2", "rotate-2", (rotate_memory(red=False), {"yoffset": "0"})),
    ("lcd_rotate_test.bmp-testm", "bmp-testm", TESTR),
    ("lcd_rotate_test.bmp-testr", "bmp-testr", TESTM),
    # Mapped anyway and cleared both pages: killed by SIGBUS.
    ("lcd_rotate_test.one-page-refused", "one-page.status", b"135\n"),
]
