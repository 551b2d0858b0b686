#!/usr/bin/env python3
"""Draws the browser's icon: a document page holding a small tree of one storage (gold) with
a storage and a stream (blue) below it, the hierarchy inside a compound file.

Writes storage-browser.svg and storage-browser-SIZE.png (16 to 256 pixels) beside this
script, from one description of the shapes, with the standard library only:
    python3 make_icon.py
"""
import os
import struct
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 4  # per pixel and axis, for smooth edges

PAGE = "#f7f8fa"
PAGE_EDGE = "#3d4a63"
FOLD = "#c9d2e0"
STORAGE = "#eebe40"
STORAGE_EDGE = "#8c6814"
STREAM = "#468cdc"
STREAM_EDGE = "#1a3a6e"
LINE = "#5a6780"

# Shapes in a 256 x 256 square, drawn in order: (kind, points, fill, stroke, stroke width).
# A "poly" is a closed polygon; a "line" an open polyline (stroke only).
SHAPES = [
    ("poly", [(44, 12), (164, 12), (212, 60), (212, 244), (44, 244)], PAGE, PAGE_EDGE, 10),
    ("poly", [(164, 12), (164, 60), (212, 60)], FOLD, PAGE_EDGE, 10),
    ("line", [(92, 112), (92, 196), (120, 196)], None, LINE, 10),
    ("line", [(92, 148), (120, 148)], None, LINE, 10),
    ("poly", [(68, 80), (148, 80), (148, 116), (68, 116)], STORAGE, STORAGE_EDGE, 8),
    ("poly", [(116, 132), (188, 132), (188, 166), (116, 166)], STORAGE, STORAGE_EDGE, 8),
    ("poly", [(116, 180), (188, 180), (188, 214), (116, 214)], STREAM, STREAM_EDGE, 8),
]


def rgb(color):
    return tuple(int(color[i:i + 2], 16) for i in (1, 3, 5))


def inside(points, x, y):
    result = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            result = not result
        j = i
    return result


def near(points, closed, x, y, half_width):
    segments = list(zip(points, points[1:]))
    if closed:
        segments.append((points[-1], points[0]))
    limit = half_width * half_width
    for (ax, ay), (bx, by) in segments:
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / float(dx * dx + dy * dy)))
        px, py = ax + t * dx - x, ay + t * dy - y
        if px * px + py * py <= limit:
            return True
    return False


def sample(x, y):
    """The colour at a point of the 256 square, or None outside every shape."""
    color = None
    for kind, points, fill, stroke, width in SHAPES:
        closed = kind == "poly"
        if stroke and near(points, closed, x, y, width / 2.0):
            color = stroke
        elif closed and fill and inside(points, x, y):
            color = fill
    return color


def render(size):
    scale = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = sample((px + (sx + 0.5) / SAMPLES) * scale,
                               (py + (sy + 0.5) / SAMPLES) * scale)
                    if c:
                        cr, cg, cb = rgb(c)
                        r, g, b, a = r + cr, g + cg, b + cb, a + 1
            if a:
                row += bytes((r // a, g // a, b // a, 255 * a // (SAMPLES * SAMPLES)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def write_png(path, rows):
    height, width = len(rows), len(rows[0]) // 4

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def write_svg(path):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" '
             'viewBox="0 0 256 256">',
             '  <title>Structured Storage Demo</title>']
    for kind, points, fill, stroke, width in SHAPES:
        coords = " ".join("%d,%d" % p for p in points)
        tag = "polygon" if kind == "poly" else "polyline"
        lines.append('  <%s points="%s" fill="%s" stroke="%s" stroke-width="%d" '
                     'stroke-linejoin="round" stroke-linecap="round"/>'
                     % (tag, coords, fill or "none", stroke, width))
    lines.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    write_svg(os.path.join(here, "storage-browser.svg"))
    for size in SIZES:
        write_png(os.path.join(here, "storage-browser-%d.png" % size), render(size))


if __name__ == "__main__":
    main()
