#!/usr/bin/python3
"""Draws the update screen's three built-in pictures into this folder.

background.jpg and done.jpg: 640 x 480 baseline JPEG, three components.
progress_bar.png: 240 x 32 PNG, RGB (colour type 2), 8 bits, not interlaced.

Everything is drawn at four times the size and scaled down, so edges are smooth.
The band between the title and the warning (Y 340 to 388) stays plain field colour:
the progress bar is drawn there at X 200 to 439, Y 346 to 377.
"""
import os

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
SCALE = 4
WIDTH, HEIGHT = 640, 480

FIELD = (28, 33, 39)
BODY = (176, 48, 32)
NOZZLE = (120, 30, 20)
YELLOW = (240, 208, 48)
WHITE = (255, 255, 255)
GOLD = (215, 180, 96)
BROWN = (104, 75, 5)


def s(v):
    return round(v * SCALE)


def pts(points):
    return [(s(x), s(y)) for x, y in points]


def new_canvas():
    image = Image.new("RGB", (s(WIDTH), s(HEIGHT)), FIELD)
    return image, ImageDraw.Draw(image)


def draw_rocket(draw):
    """Rocket, nose up, in the box X 279..356, Y 162..263 (78 x 102)."""
    # Swept fins on both sides of the lower half of the body.
    draw.polygon(pts([(303, 205), (279, 238), (279, 252), (303, 236)]), fill=YELLOW)
    draw.polygon(pts([(333, 205), (356.75, 238), (356.75, 252), (333, 236)]), fill=YELLOW)
    # Body with a pointed nose.
    draw.polygon(pts([(318, 162), (327, 174), (333, 190), (333, 240), (303, 240),
                      (303, 190), (309, 174)]), fill=BODY)
    # Porthole in the upper half.
    draw.ellipse(pts([(310, 188), (326, 204)]), fill=WHITE)
    # Nozzle band and flame.
    draw.rectangle(pts([(306, 240), (330, 247)]), fill=NOZZLE)
    draw.polygon(pts([(307, 248), (329, 248), (318, 264)]), fill=YELLOW)


def text_to_box(draw, text, left, top, right, bottom):
    """Draws text in white, sized so its ink fits the box, centred in it."""
    box_w, box_h = right - left + 1, bottom - top + 1
    size = 8
    while True:
        font = ImageFont.truetype(FONT, s(size + 1))
        x0, y0, x1, y1 = draw.textbbox((0, 0), text, font=font)
        if (x1 - x0) > s(box_w) or (y1 - y0) > s(box_h):
            break
        size += 1
    font = ImageFont.truetype(FONT, s(size))
    x0, y0, x1, y1 = draw.textbbox((0, 0), text, font=font)
    x = s(left) + (s(box_w) - (x1 - x0)) // 2 - x0
    y = s(top) + (s(box_h) - (y1 - y0)) // 2 - y0
    draw.text((x, y), text, font=font, fill=WHITE)


def finish(image):
    return image.resize((WIDTH, HEIGHT), Image.LANCZOS)


def save_jpeg(image, name):
    # Baseline, no chroma subsampling, so the empty band keeps the field colour.
    image.save(os.path.join(HERE, name), "JPEG", quality=90, subsampling=0,
               progressive=False, optimize=True)


def make_background():
    image, draw = new_canvas()
    draw_rocket(draw)
    text_to_box(draw, "System Upgrade", 151, 300, 487, 339)
    text_to_box(draw, "Please keep the power adapter connected", 63, 389, 575, 418)
    text_to_box(draw, "and do not turn the device off.", 167, 427, 473, 450)
    save_jpeg(finish(image), "background.jpg")


def make_done():
    image, draw = new_canvas()
    draw_rocket(draw)
    draw.ellipse(pts([(301, 304), (340.75, 343.75)]), fill=GOLD)
    draw.line(pts([(310, 324), (318, 333), (332, 314)]), fill=BROWN, width=s(5),
              joint="curve")
    save_jpeg(finish(image), "done.jpg")


def make_progress_bar():
    width, height = 240, 32
    top, bottom = (202, 63, 40), (100, 31, 20)
    image = Image.new("RGB", (width, height))
    for y in range(height):
        t = y / (height - 1)
        row = [a + (b - a) * t for a, b in zip(top, bottom)]
        for x in range(width):
            # Faintly darker toward the right end: red 202 at the left, 195 at the right.
            shade = 1.0 - (7.0 / 202.0) * x / (width - 1)
            image.putpixel((x, y), tuple(round(c * shade) for c in row))
    image.save(os.path.join(HERE, "progress_bar.png"), "PNG", optimize=True)


if __name__ == "__main__":
    make_background()
    make_done()
    make_progress_bar()
