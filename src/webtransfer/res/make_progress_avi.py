#!/usr/bin/python3
"""Writes the progress form's animation: an uncompressed 8-bit AVI clip of
a page that travels from a folder to a computer screen (12 frames, 80 x 40).

usage: make_progress_avi.py OUTPUT.avi
"""
import struct
import sys

W, H, FRAMES = 80, 40, 12
BACK, FOLDER, SCREEN, PAGE, EDGE = 0, 1, 2, 3, 4
PALETTE = [(0xF0, 0xF0, 0xF0), (0x30, 0xB0, 0xE8), (0x40, 0x40, 0x40), (0xFF, 0xFF, 0xFF), (0x10, 0x10, 0x10)]


def frame(n):
    pixels = [[BACK] * W for _ in range(H)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(max(y0, 0), min(y1, H)):
            for x in range(max(x0, 0), min(x1, W)):
                pixels[y][x] = colour

    rect(2, 20, 20, 36, FOLDER)            # folder
    rect(2, 17, 10, 20, FOLDER)            # its tab
    rect(60, 14, 78, 30, SCREEN)           # screen
    rect(62, 16, 76, 28, PAGE)
    rect(66, 30, 72, 34, SCREEN)           # stand
    x = 12 + n * (56 - 12) // (FRAMES - 1)
    y = 14 - abs(FRAMES // 2 - n)          # the page flies in an arc
    rect(x - 1, y - 1, x + 9, y + 11, EDGE)
    rect(x, y, x + 8, y + 10, PAGE)
    # DIB rows run bottom-up, each padded to 4 bytes (80 already is).
    return b"".join(bytes(row) for row in reversed(pixels))


def chunk(fourcc, data):
    pad = b"\0" if len(data) % 2 else b""
    return fourcc + struct.pack("<I", len(data)) + data + pad


def lst(kind, data):
    return chunk(b"LIST", kind + data)


def main():
    frames = [frame(n) for n in range(FRAMES)]
    size = W * H
    avih = struct.pack("<14I", 100000, size * 10, 0, 0x10, FRAMES, 0, 1, size, W, H, 0, 0, 0, 0)
    strh = struct.pack("<4s4sIHHIIIIIIIIhhhh", b"vids", b"DIB ", 0, 0, 0, 0, 1, 10, 0, FRAMES, size, 0xFFFFFFFF,
                       0, 0, 0, W, H)
    palette = b"".join(struct.pack("<4B", b, g, r, 0) for r, g, b in PALETTE) + b"\0\0\0\0" * (256 - len(PALETTE))
    strf = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 8, 0, size, 0, 0, 256, 0) + palette
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi_data = b""
    index = b""
    for data in frames:
        index += struct.pack("<4sIII", b"00db", 0x10, 4 + len(movi_data), len(data))
        movi_data += chunk(b"00db", data)
    body = b"AVI " + hdrl + lst(b"movi", movi_data) + chunk(b"idx1", index)
    with open(sys.argv[1], "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


if __name__ == "__main__":
    main()
