"""Helpers the judges share: lines, and the panel of the emulated device (a 480 x 640
framebuffer of 32-bit XRGB pixels, two pages, shown turned to landscape)."""

PANEL_W, PANEL_H = 480, 640
LINE = PANEL_W * 4
PAGE = LINE * PANEL_H


def has_line(lines, line):
    return line in lines


def same_lines(got, want, what):
    if got == want:
        return True, ""
    for index, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return False, f"{what} differ at line {index + 1}: got {g!r}, expected {w!r}"
    return False, f"{what} differ: {len(got)} lines, expected {len(want)}"


def rgb(page, c, r):
    """Red, green, blue of panel column c, row r of a 32-bit XRGB page."""
    at = r * LINE + c * 4
    return page[at + 2], page[at + 1], page[at]


def masked(page):
    """The page with the unused fourth byte of every pixel cleared."""
    data = bytearray(page)
    data[3::4] = bytes(len(data) // 4)
    return bytes(data)


def shown_page(memory, yoffset):
    return memory[yoffset * LINE:yoffset * LINE + PAGE]


def text(lines):
    """Lines as a guest's exported text file (for canned observations)."""
    return ("\n".join(lines) + "\n").encode()


def landscape(page):
    """The panel page as the user sees it: panel (c, r) at X = 639 - r, Y = c."""
    from PIL import Image
    panel = Image.frombytes("RGB", (PANEL_W, PANEL_H), page, "raw", "BGRX")
    return panel.transpose(Image.Transpose.ROTATE_270)
