#!/usr/bin/env python3
"""Draws the About box's picture: 160 x 120 pixels, 8 bits per pixel with a palette.

A document page holding a small storage tree beside a map of the file's sectors, over a
blue gradient, with the maker's name below. Run it to rebuild about.png beside it:
    python3 make_about_picture.py
"""
import os
import struct
import zlib

W, H = 160, 120

NAVY = (22, 44, 86)
PAGE = (250, 250, 246)
PAGE_EDGE = (120, 130, 150)
FOLD = (205, 212, 224)
STORAGE = (238, 190, 64)
STORAGE_EDGE = (150, 110, 20)
STREAM = (255, 255, 255)
STREAM_EDGE = (90, 100, 120)
LINE = (110, 120, 140)
TEXT_LINE = (170, 178, 196)
SECTORS = [(70, 140, 220), (238, 190, 64), (120, 190, 120), (220, 110, 90), (190, 200, 220)]
SECTOR_EDGE = (18, 34, 66)
LETTERS = (245, 245, 250)
LETTER_SHADOW = (14, 28, 58)

pixels = [[(0, 0, 0)] * W for _ in range(H)]


def put(x, y, c):
    if 0 <= x < W and 0 <= y < H:
        pixels[y][x] = c


def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            put(x, y, c)


def frame(x0, y0, x1, y1, c):
    for x in range(x0, x1 + 1):
        put(x, y0, c)
        put(x, y1, c)
    for y in range(y0, y1 + 1):
        put(x0, y, c)
        put(x1, y, c)


def background(y):
    """A vertical gradient in 24 bands, dark at the top."""
    t = (y * 24 // H) / 23
    return tuple(int(a + (b - a) * t) for a, b in zip(NAVY, (70, 118, 180)))


for y in range(H):
    for x in range(W):
        put(x, y, background(y))

# The page, its top right corner folded over.
px0, py0, px1, py1, fold = 12, 12, 72, 104, 12
rect(px0, py0, px1, py1, PAGE)
frame(px0, py0, px1, py1, PAGE_EDGE)
for i in range(fold + 1):
    y = py0 + i
    for x in range(px1 - fold + i + 1, px1 + 1):
        put(x, y, background(y))  # the corner cut away
    for x in range(px1 - fold + 1, px1 - fold + i):
        put(x, y, FOLD)  # the back of the folded corner
    put(px1 - fold + i, y, PAGE_EDGE)  # the fold's diagonal
    put(px1 - fold, y, PAGE_EDGE)
    put(px1 - fold + i, py0 + fold, PAGE_EDGE)


def storage(x, y):
    rect(x, y + 2, x + 11, y + 9, STORAGE)
    rect(x, y, x + 4, y + 1, STORAGE)
    frame(x, y + 2, x + 11, y + 9, STORAGE_EDGE)
    for i in range(5):
        put(x + i, y, STORAGE_EDGE)
    put(x, y + 1, STORAGE_EDGE)
    put(x + 5, y + 1, STORAGE_EDGE)


def stream(x, y):
    rect(x + 1, y, x + 9, y + 11, STREAM)
    frame(x + 1, y, x + 9, y + 11, STREAM_EDGE)
    for yy in (y + 3, y + 5, y + 7, y + 9):
        for xx in range(x + 3, x + 8):
            put(xx, yy, TEXT_LINE)


def elbow(x, y0, y1, x1):
    for y in range(y0, y1 + 1):
        put(x, y, LINE)
    for x2 in range(x, x1 + 1):
        put(x2, y1, LINE)


# The tree: a root storage, a child storage with two streams, a stream beside it.
storage(18, 20)
elbow(22, 30, 42, 30)
storage(31, 37)
elbow(35, 47, 58, 43)
stream(43, 53)
elbow(35, 58, 74, 43)
stream(43, 69)
elbow(22, 42, 90, 30)
stream(30, 85)

# The sector map: a grid of small blocks in the colours of the chains they belong to.
chain = [0, 0, 1, 2, 2, 2, 0, 3, 3, 4, 1, 1, 2, 0, 4, 3, 3, 3, 2, 1, 0, 0, 4, 2, 1, 3, 0, 4]
gx, gy, cell = 84, 16, 10
for i, k in enumerate(chain):
    x = gx + (i % 7) * cell
    y = gy + (i // 7) * cell
    rect(x, y, x + cell - 2, y + cell - 2, SECTORS[k])
    frame(x, y, x + cell - 2, y + cell - 2, SECTOR_EDGE)

# The maker's name in a small block font, twice the size of its 5 x 7 cells.
FONT = {
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
}


def text(s, x, y, scale, c):
    for ch in s:
        for row, bits in enumerate(FONT[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    rect(x + col * scale, y + row * scale, x + col * scale + scale - 1,
                         y + row * scale + scale - 1, c)
        x += 6 * scale


word, scale = "VINTREL", 1
tx = gx + (7 * cell - 2 - (len(word) * 6 - 1) * scale) // 2
text(word, tx + 1, 66, scale, LETTER_SHADOW)
text(word, tx, 65, scale, LETTERS)
for x in range(gx, gx + 7 * cell - 1):
    put(x, 76, LETTERS)

# Index the colours (the picture has far fewer than 256) and write an indexed PNG.
palette = sorted({c for row in pixels for c in row})
assert len(palette) <= 256, len(palette)
index = {c: i for i, c in enumerate(palette)}
raw = b"".join(b"\x00" + bytes(index[c] for c in row) for row in pixels)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 3, 0, 0, 0))
png += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
png += chunk(b"IDAT", zlib.compress(raw, 9))
png += chunk(b"IEND", b"")
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "about.png"), "wb") as f:
    f.write(png)
