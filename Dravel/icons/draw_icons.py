#!/usr/bin/env python3
"""Draws the tray program's icon sets as 64x64 PNG files beside this script.

The five sets are the drive states the tray shows: Inactive, Offline, Online,
Connection (frames of a turning ring) and Synchronize (frames of an arrow going
up). Each picture is a cloud in the state's colour with a badge at its lower
right. The backup icon's three sets are an archive box: Backup (frames of a
turning ring), Error (an exclamation mark) and BackupSuccess (a check). Shapes are signed distance functions sampled 4x4 per pixel, so the
pictures are smooth and the same on every run; only the standard library is
used. Run it again after changing a shape:

    /usr/bin/python3 Dravel/icons/draw_icons.py
"""
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per pixel and axis

BLUE = (0x1F, 0x6F, 0xB5)
LIGHT_BLUE = (0x5B, 0x9B, 0xD5)
GREY = (0x9A, 0xA0, 0xA6)
DARK_GREY = (0x6B, 0x71, 0x78)
GREEN = (0x2E, 0x9E, 0x4F)
RED = (0xD0, 0x3B, 0x2F)
ORANGE = (0xE8, 0x8A, 0x1A)
WHITE = (0xFF, 0xFF, 0xFF)


# Distances: negative inside, positive outside.
def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def box(x0, y0, x1, y1, r):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return d


def segment(ax, ay, bx, by, w):
    def d(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * t, py - vy * t) - w / 2
    return d


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def grow(shape, by):
    return lambda x, y: shape(x, y) - by


def arc(cx, cy, r, w, start, sweep):
    """A ring of width w from angle start (degrees, clockwise from 12 o'clock) over sweep."""
    def d(x, y):
        a = math.degrees(math.atan2(x - cx, cy - y)) % 360
        if (a - start) % 360 <= sweep:
            return abs(math.hypot(x - cx, y - cy) - r) - w / 2
        ends = []
        for e in (start, start + sweep):
            rad = math.radians(e)
            ex, ey = cx + r * math.sin(rad), cy - r * math.cos(rad)
            ends.append(math.hypot(x - ex, y - ey) - w / 2)
        return min(ends)
    return d


CLOUD = union(circle(21, 33, 11), circle(34, 25, 14), circle(47, 34, 9), box(10, 30, 56, 44, 7))
BADGE_X, BADGE_Y, BADGE_R = 46, 46, 13


def badge(colour, marks):
    """A disc at the lower right with a white rim, and white marks on it."""
    disc = circle(BADGE_X, BADGE_Y, BADGE_R)
    return [(grow(disc, 2), WHITE), (disc, colour)] + [(m, WHITE) for m in marks]


def picture(cloud_colour, layers=()):
    return [(grow(CLOUD, 2), WHITE), (CLOUD, cloud_colour)] + list(layers)


def check():
    return [segment(40, 46, 44.5, 51, 4), segment(44.5, 51, 52.5, 41, 4)]


def bar():
    return [segment(40, 46, 52, 46, 4.5)]


def up_arrow(dy):
    y = BADGE_Y + dy
    return [segment(BADGE_X, y + 6, BADGE_X, y - 5, 4), segment(BADGE_X - 5.5, y - 0.5, BADGE_X, y - 6, 4),
            segment(BADGE_X + 5.5, y - 0.5, BADGE_X, y - 6, 4)]


ARCHIVE = union(box(8, 12, 56, 22, 3), box(11, 20, 53, 52, 4))
SLOT = box(25, 27, 39, 31, 2)


def archive(colour, layers=()):
    return [(grow(ARCHIVE, 2), WHITE), (ARCHIVE, colour), (SLOT, WHITE)] + list(layers)


def exclamation():
    return [segment(BADGE_X, BADGE_Y - 7, BADGE_X, BADGE_Y + 1, 4), circle(BADGE_X, BADGE_Y + 6, 2.3)]


SETS = {
    "Inactive": [picture(GREY)],
    "Offline": [picture(DARK_GREY, badge(RED, bar()))],
    "Online": [picture(BLUE, badge(GREEN, check()))],
    "Connection": [picture(LIGHT_BLUE, badge(ORANGE, [arc(BADGE_X, BADGE_Y, 6.5, 3.5, 90 * i, 250)]))
                   for i in range(4)],
    "Synchronize": [picture(BLUE, badge(LIGHT_BLUE, up_arrow(dy))) for dy in (3, 1, -1, -3)],
    "Backup": [archive(BLUE, badge(ORANGE, [arc(BADGE_X, BADGE_Y, 6.5, 3.5, 90 * i, 250)])) for i in range(4)],
    "Error": [archive(DARK_GREY, badge(RED, exclamation()))],
    "BackupSuccess": [archive(BLUE, badge(GREEN, check()))],
}


def render(layers):
    rows = []
    step = 1.0 / SAMPLES
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter: none
        for px in range(SIZE):
            r = g = b = a = 0.0  # premultiplied
            for shape, colour in layers:
                cover = sum(1 for oy in offsets for ox in offsets if shape(px + ox, py + oy) <= 0)
                alpha = cover / (SAMPLES * SAMPLES)
                if alpha == 0:
                    continue
                r = colour[0] * alpha + r * (1 - alpha)
                g = colour[1] * alpha + g * (1 - alpha)
                b = colour[2] * alpha + b * (1 - alpha)
                a = alpha + a * (1 - alpha)
            if a > 0:
                row += bytes([round(r / a), round(g / a), round(b / a), round(a * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def write_png(path, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) \
        + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    names = []
    for base, frames in SETS.items():
        for n, layers in enumerate(frames, 1):
            name = "%s%d.png" % (base, n)
            write_png(os.path.join(folder, name), render(layers))
            names.append(name)
    with open(os.path.join(folder, "icons.qrc"), "w") as f:
        f.write('<!DOCTYPE RCC>\n<RCC version="1.0">\n<qresource prefix="/icons">\n')
        for name in names:
            f.write("  <file>%s</file>\n" % name)
        f.write("</qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
