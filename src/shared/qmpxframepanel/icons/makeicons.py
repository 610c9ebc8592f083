#!/usr/bin/python3
"""Draws the frame panel's 16 x 16 toolbar pictures and writes them as PNG files without an
extension into this folder. Run again after changing a picture; the files are committed."""
import math
import os
import struct
import zlib

N = 16


def png(pixels):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def canvas():
    return [[(0, 0, 0, 0) for _ in range(N)] for _ in range(N)]


def rect(p, x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            p[y][x] = c


def frame(p, x0, y0, x1, y1, c):
    rect(p, x0, y0, x1, y0, c); rect(p, x0, y1, x1, y1, c)
    rect(p, x0, y0, x0, y1, c); rect(p, x1, y0, x1, y1, c)


def gradient(fn):
    p = canvas()
    for x in range(1, 15):
        r, g, b = fn((x - 1) / 13.0)
        rect(p, x, 2, x, 13, (int(r * 255), int(g * 255), int(b * 255), 255))
    frame(p, 0, 1, 15, 14, (60, 60, 60, 255))
    return p


def jet(t):
    return (max(0, min(1, 1.5 - abs(4 * t - 3))), max(0, min(1, 1.5 - abs(4 * t - 2))),
            max(0, min(1, 1.5 - abs(4 * t - 1))))


def hsl(t):
    h = t * 6
    x = 1 - abs(h % 2 - 1)
    return [(1, x, 0), (x, 1, 0), (0, 1, x), (0, x, 1), (x, 0, 1), (1, 0, x)][min(5, int(h))]


def save():
    p = canvas()
    rect(p, 1, 1, 14, 14, (40, 70, 160, 255))
    rect(p, 4, 1, 11, 6, (235, 235, 235, 255))
    rect(p, 9, 2, 10, 5, (40, 70, 160, 255))
    rect(p, 3, 9, 12, 14, (200, 200, 200, 255))
    return p


def grid():
    p = canvas()
    for k in range(1, 16, 5):
        rect(p, k, 1, k, 15, (70, 70, 70, 255))
        rect(p, 1, k, 15, k, (70, 70, 70, 255))
    return p


def rotdata():
    p = canvas()
    for a in range(0, 300, 4):
        r = math.radians(a - 90)
        for rad in (5.0, 6.0):
            x, y = int(round(7.5 + rad * math.cos(r))), int(round(7.5 + rad * math.sin(r)))
            p[y][x] = (30, 120, 40, 255)
    for k in range(4):
        rect(p, 10 - k, 1 + k, 10 - k, 5 - k, (30, 120, 40, 255))
    return p


def warn(color, up):
    p = canvas()
    for row in range(12):
        y = 13 - row if up else 2 + row
        half = row // 2
        rect(p, 8 - half - 1, y, 8 + half, y, color)
    return p


def magnet():
    p = canvas()
    red, grey = (200, 30, 30, 255), (180, 180, 180, 255)
    rect(p, 2, 1, 5, 11, red); rect(p, 10, 1, 13, 11, red)
    rect(p, 2, 11, 13, 14, red); rect(p, 6, 11, 9, 11, (0, 0, 0, 0))
    rect(p, 2, 1, 5, 3, grey); rect(p, 10, 1, 13, 3, grey)
    return p


def folder():
    p = canvas()
    rect(p, 1, 3, 6, 4, (210, 160, 40, 255))
    rect(p, 1, 5, 14, 13, (240, 190, 60, 255))
    frame(p, 1, 5, 14, 13, (150, 100, 20, 255))
    return p


PICTURES = {
    "save": save, "grid": grid, "rotdata": rotdata,
    "underwarn": lambda: warn((40, 80, 220, 255), False),
    "overwarn": lambda: warn((220, 40, 40, 255), True),
    "cm_color": lambda: gradient(hsl),
    "cm_gray": lambda: gradient(lambda t: (t, t, t)),
    "cm_jet": lambda: gradient(jet),
    "cm_hot": lambda: gradient(lambda t: (min(1, 3 * t), max(0, min(1, 3 * t - 1)), max(0, 3 * t - 2))),
    "cm_cool": lambda: gradient(lambda t: (t, 1 - t, 1)),
    "cm_hsl": lambda: gradient(hsl),
    "cm_invgray": lambda: gradient(lambda t: (1 - t, 1 - t, 1 - t)),
    "magnet": magnet, "open": folder,
}

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, draw in PICTURES.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(png(draw()))
