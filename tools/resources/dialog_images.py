#!/usr/bin/python3
"""Draws the exception dialog's images as bitmap resources.

    dialog_images.py OUTDIR

writes one 24-bit BMP per image into OUTDIR and OUTDIR/dialog_images.rc,
which names them as the dialog looks for them: "VEIBIG" (32 x 32, beside the
message) and "vei" + send, save, print, show, continue, restart, close and
cantContinue (16 x 16, on the buttons). The top left pixel of every image
holds its background colour, which the dialog draws transparent. Beside them
"VEIPLWAIT", the please-wait box's picture: 32 x 32 pixels of 32 bits whose
alpha byte says how much of the picture covers the box's face (a clock,
smoothed at its edges).

Each image uses colours of its own, listed in COLOURS, so that a test can
tell which image a button shows.
"""
import math
import os
import struct
import sys

BACKGROUND = (255, 0, 255)
COLOURS = {
    "send": (40, 90, 200),
    "save": (20, 40, 120),
    "print": (90, 90, 90),
    "show": (30, 30, 30),
    "continue": (0, 160, 0),
    "restart": (230, 120, 0),
    "close": (200, 0, 0),
    "cantContinue": (136, 136, 144),
    "big": (210, 40, 40),
}
WHITE = (255, 255, 255)


class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[BACKGROUND] * size for _ in range(size)]

    def put(self, x, y, colour):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.pixels[y][x] = colour

    def fill(self, inside, colour):
        for y in range(self.size):
            for x in range(self.size):
                if inside(x + 0.5, y + 0.5):
                    self.put(x, y, colour)

    def line(self, x0, y0, x1, y1, colour, width=1.5):
        def near(x, y):
            dx, dy = x1 - x0, y1 - y0
            t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy or 1)))
            return math.hypot(x - (x0 + t * dx), y - (y0 + t * dy)) <= width / 2.0
        self.fill(near, colour)

    def rect(self, x0, y0, x1, y1, colour):
        self.fill(lambda x, y: x0 <= x <= x1 and y0 <= y <= y1, colour)

    def bmp(self):
        row = (self.size * 3 + 3) & ~3
        data = b""
        for y in reversed(range(self.size)):
            line = b"".join(struct.pack("BBB", b, g, r) for (r, g, b) in self.pixels[y])
            data += line + b"\0" * (row - len(line))
        header = struct.pack("<IiiHHIIiiII", 40, self.size, self.size, 1, 24, 0, len(data), 2835, 2835, 0, 0)
        return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(data), 0, 0, 14 + len(header)) + header + data


def draw(name):
    c = COLOURS[name]
    if name == "big":
        canvas = Canvas(32)
        canvas.fill(lambda x, y: math.hypot(x - 16, y - 16) <= 14.5, c)
        canvas.line(10, 10, 22, 22, WHITE, 3.5)
        canvas.line(22, 10, 10, 22, WHITE, 3.5)
        return canvas
    canvas = Canvas(16)
    if name == "send":
        canvas.rect(1, 3.5, 14, 12.5, c)
        canvas.rect(2.5, 5, 12.5, 11, WHITE)
        canvas.line(2.5, 5, 7.5, 9, c, 1.2)
        canvas.line(12.5, 5, 7.5, 9, c, 1.2)
    elif name == "save":
        canvas.rect(1.5, 1.5, 14.5, 14.5, c)
        canvas.rect(4, 1.5, 12, 6, WHITE)
        canvas.rect(4, 9, 12, 14.5, (200, 200, 220))
    elif name == "print":
        canvas.rect(4, 1.5, 12, 6, WHITE)
        canvas.rect(1.5, 6, 14.5, 11.5, c)
        canvas.rect(4, 10, 12, 14.5, WHITE)
    elif name == "show":
        canvas.rect(3, 1, 13, 15, WHITE)
        for y in (4, 7, 10, 13):
            canvas.line(5, y, 11, y, c, 1.0)
    elif name in ("continue", "cantContinue"):
        canvas.fill(lambda x, y: 3 <= x <= 13 and abs(y - 8) <= (13 - x) * 0.65, c)
        if name == "cantContinue":
            canvas.line(2, 14, 14, 2, (176, 0, 0), 2.0)
    elif name == "restart":
        def ring(x, y):
            d = math.hypot(x - 8, y - 8)
            return 3.5 <= d <= 6.5 and not (x > 8 and y < 8)
        canvas.fill(ring, c)
        canvas.fill(lambda x, y: 8 <= x <= 13 and 1 <= y <= 6 and x - 8 >= y - 1, c)
    elif name == "close":
        canvas.line(3, 3, 13, 13, c, 3.0)
        canvas.line(13, 3, 3, 13, c, 3.0)
    return canvas


# The please-wait picture: a clock face in a blue ring, hands at ten past ten.
WAIT_SIZE = 32
WAIT_RING = (40, 90, 200)
WAIT_HANDS = (30, 30, 60)


def wait_pixel(x, y):
    """(colour, coverage 0..1) of the picture at a point of the 32 x 32 square."""
    d = math.hypot(x - 16, y - 16)
    if d > 15:
        return None
    if d > 12:
        return WAIT_RING

    def near(angle, length, width):
        ux, uy = math.sin(math.radians(angle)), -math.cos(math.radians(angle))
        t = max(0.0, min(length, (x - 16) * ux + (y - 16) * uy))
        return math.hypot(x - 16 - t * ux, y - 16 - t * uy) <= width / 2.0

    if near(300, 7.5, 2.4) or near(60, 10, 1.8) or d <= 1.8:
        return WAIT_HANDS
    return WHITE


def wait_picture():
    """The picture as the resource holds it: the bitmap's header and its
    bottom-up rows of blue, green, red and alpha, each pixel the mean of a
    4 x 4 grid of samples."""
    rows = []
    for y in reversed(range(WAIT_SIZE)):
        row = b""
        for x in range(WAIT_SIZE):
            samples = [wait_pixel(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4)]
            covered = [c for c in samples if c is not None]
            if not covered:
                row += b"\0\0\0\0"
                continue
            r, g, b = (sum(c[k] for c in covered) // len(covered) for k in range(3))
            row += struct.pack("BBBB", b, g, r, round(255 * len(covered) / len(samples)))
        rows.append(row)
    data = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 40, WAIT_SIZE, WAIT_SIZE, 1, 32, 0, len(data), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(data), 0, 0, 14 + len(header)) + header + data


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = []
    for name in COLOURS:
        resource = "VEIBIG" if name == "big" else "vei" + name
        path = os.path.join(out, resource + ".bmp")
        with open(path, "wb") as f:
            f.write(draw(name).bmp())
        lines.append('%s BITMAP "%s"' % (resource, path))
    path = os.path.join(out, "VEIPLWAIT.bmp")
    with open(path, "wb") as f:
        f.write(wait_picture())
    lines.append('VEIPLWAIT BITMAP "%s"' % path)
    with open(os.path.join(out, "dialog_images.rc"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
