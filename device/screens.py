#!/usr/bin/python3
"""Takes the screens and files that the emulated device wrote into its dump disk, checks
them and turns the panel pictures into the landscape PNGs the user sees.

    screens.py DISK EXPORTS OUT_DIR PREFIX

EXPORTS holds the device's "EXPORT slot name size [info]" lines. Prints one
"RESULT name PASS|FAIL detail" line per check.
"""
import os
import sys

from PIL import Image

SLOT_BYTES = 4 * 1024 * 1024
PANEL_W, PANEL_H = 480, 640
LINE = PANEL_W * 4
PAGE = LINE * PANEL_H

BAR_COLUMNS = range(346, 378)
BAR_ROWS = range(200, 440)


def result(name, ok, detail=""):
    print(f"RESULT {name} {'PASS' if ok else 'FAIL'}{' ' + detail if detail and not ok else ''}")


def read_exports(disk_path, exports_path):
    exports = []
    with open(disk_path, "rb") as disk, open(exports_path) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) < 4:
                continue
            slot, name, size = int(fields[1]), fields[2], int(fields[3])
            info = dict(f.split("=", 1) for f in fields[4:] if "=" in f)
            disk.seek(slot * SLOT_BYTES)
            exports.append((name, disk.read(size), info))
    return exports


def rgb(page, c, r):
    """Red, green, blue of panel column c, row r of a 32-bit XRGB page."""
    at = r * LINE + c * 4
    return page[at + 2], page[at + 1], page[at]


def landscape(page):
    """The panel page as the user sees it: panel (c, r) at X = 639 - r, Y = c."""
    panel = Image.frombytes("RGB", (PANEL_W, PANEL_H), page, "raw", "BGRX")
    return panel.transpose(Image.Transpose.ROTATE_270)


def is_bar(px):
    r, g, b = px
    return r > 80 and r > g + 30 and r > b + 30


def is_field(px):
    return all(abs(v - w) < 25 for v, w in zip(px, (28, 33, 39)))


def expected_fill(step):
    value = 0 if step == "start" else max(0, min(100, int(step)))
    return max(1, value * 240 // 100)


def check_bar(name, page, fill):
    """Rows 440 - fill to 439 of the bar frame show the bar, the rows above the field."""
    def row_share(r, test, columns=BAR_COLUMNS):
        return sum(test(rgb(page, c, r)) for c in columns) / len(columns)

    bad_bar = [r for r in range(440 - fill, 440) if row_share(r, is_bar) < 0.9]
    bad_field = [r for r in range(200, 440 - fill) if row_share(r, is_field) < 0.9]
    seen = 0
    while seen < 240 and row_share(439 - seen, is_bar) >= 0.9:
        seen += 1
    outside = [r for r in BAR_ROWS if is_bar(rgb(page, 345, r)) or is_bar(rgb(page, 378, r))]
    ok = not bad_bar and not bad_field and not outside
    result(name, ok, f"bar rows seen {seen}, expected {fill}; bar outside the frame in {len(outside)} rows")


def check_done(name, page):
    """The completion picture: the gold circle, no bar, no title text."""
    def share(xs, ys, test):
        points = [(x, y) for x in xs for y in ys]
        return sum(test(rgb(page, y, 639 - x)) for x, y in points) / len(points)

    gold = share(range(301, 341), range(304, 344),
                 lambda p: p[0] > 170 and p[1] > 130 and p[2] < 150 and p[0] > p[2] + 60)
    bar = share(range(200, 440), range(346, 378), is_bar)
    white = share(range(151, 300), range(300, 340), lambda p: min(p) > 200)
    ok = gold > 0.4 and bar < 0.02 and white < 0.005
    result(name, ok, f"gold circle {gold:.2f}, bar {bar:.2f}, white title {white:.3f}")


def masked(page):
    """The page with the unused fourth byte of every pixel cleared."""
    data = bytearray(page)
    data[3::4] = bytes(len(data) // 4)
    return bytes(data)


def rotated_pattern():
    """The panel as lcd_rotate_test shows it: black, red rows 620 to 639."""
    red = bytes((0, 0, 255, 0)) * PANEL_W
    return bytes(LINE * 620) + red * 20


def check_rotate(name, memory, yoffset, first_cycle):
    shown = memory[yoffset * LINE:yoffset * LINE + PAGE]
    ok_shown = masked(shown) == rotated_pattern()
    detail = f"displayed page at y offset {yoffset} {'shows' if ok_shown else 'does not show'} the rotated pattern"
    ok = ok_shown
    if first_cycle:
        hidden_at = PAGE if yoffset == 0 else 0
        ok_hidden = masked(memory[hidden_at:hidden_at + PAGE]) == bytes(PAGE)
        detail += f"; other page {'cleared' if ok_hidden else 'not cleared'}"
        ok = ok and ok_hidden
    result(name, ok, detail)
    return shown


def check_bmp(name, data, size, red_test):
    path = f"/tmp/{os.getpid()}-{name}.bmp"
    with open(path, "wb") as f:
        f.write(data)
    try:
        picture = Image.open(path).convert("RGB")
    finally:
        os.unlink(path)
    w, h = size
    expected = b"".join((b"\xff\x00\x00" if red_test(x, y) else b"\x00\x00\x00")
                        for y in range(h) for x in range(w))
    ok = picture.size == size and picture.tobytes() == expected
    result(name, ok, f"{picture.size[0]}x{picture.size[1]}, pattern {'as expected' if ok else 'differs'}")


def main():
    disk, exports_path, out_dir, prefix = sys.argv[1:5]
    os.makedirs(out_dir, exist_ok=True)
    pictures = []
    for name, data, info in read_exports(disk, exports_path):
        if name.startswith("fw-") and name != "fw-done":
            step = name[3:]
            check_bar(f"fw-bar-{step}", data, expected_fill(step))
            pictures.append((f"progress-{step}", data))
        elif name == "fw-done":
            check_done("fw-done-screen", data)
            pictures.append(("complete", data))
        elif name.startswith("rotate-"):
            cycle = name.split("-")[1]
            shown = check_rotate(f"rotate-panel-{cycle}", data, int(info.get("yoffset", 0)),
                                 cycle == "1")
            pictures.append((f"rotate-cycle-{cycle}", shown))
        elif name == "bmp-testm":
            check_bmp("rotate-bmp-testm", data, (640, 480), lambda x, y: x < 20)
        elif name == "bmp-testr":
            check_bmp("rotate-bmp-testr", data, (480, 640), lambda x, y: y >= 620)
    for index, (label, page) in enumerate(pictures, start=1):
        if len(page) < PAGE:
            continue
        path = os.path.join(out_dir, f"{prefix}{index:02d}-{label}.png")
        landscape(page).save(path)
        print(f"screen {path}")


if __name__ == "__main__":
    main()
