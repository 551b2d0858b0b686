#!/usr/bin/env python3
"""Writes the edit target's seed inputs: a change script (see edit_target.cpp for its
encoding) in front of a starting image, or of nothing (start from a new file)."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "edit")
images = os.path.join(here, "corpus", "read")

CREATE_STREAM = lambda parent, name, replace=0: [0, 0, replace, parent, name]
CREATE_STORAGE = lambda parent, name, replace=0: [0, 1, replace, parent, name]
WRITE = lambda node, pos, length, seed: [2, node, pos & 255, pos >> 8, length & 255, length >> 8, seed]
RESIZE = lambda node, size, big=0: [3, node, size & 255, size >> 8, big]
RENAME = lambda node, name: [4, node, name]
DESTROY = lambda parent, index: [5, parent, 0, index]
DESTROY_NAMED = lambda parent, name: [5, parent, 1, name]
REOPEN = [6]
HOLD = lambda node: [7, node]
FAIL_WRITE = lambda n, node, pos, length: [8, n, 0, node, pos & 255, pos >> 8, length & 255, length >> 8, 1]
FAIL_CREATE = lambda n, parent, name: [8, n, 1, 0, 0, parent, name]
FAIL_DESTROY = lambda n, parent, index: [8, n, 2, parent, 0, index]
# In a transaction (a script starting with TRANSACTED): commit, with its Nth write failing
# (n >= 24: none), and revert.
TRANSACTED = [0xF0]
COMMIT = lambda n=255: [9, n]
REVERT = [10]

scripts = {
    "grow-shrink": CREATE_STREAM(0, 2) + WRITE(0, 0, 16, 5) + WRITE(0, 10, 5120, 9) + REOPEN
    + RESIZE(0, 100) + REOPEN + RESIZE(0, 0, 1) + REOPEN,
    "tree": CREATE_STORAGE(0, 8) + CREATE_STREAM(1, 0) + CREATE_STREAM(1, 3) + CREATE_STREAM(1, 1)
    + CREATE_STREAM(0, 4) + WRITE(1, 0, 300, 1) + RENAME(1, 16) + REOPEN + DESTROY(0, 0) + REOPEN,
    "held": CREATE_STREAM(0, 7) + CREATE_STORAGE(0, 8) + CREATE_STREAM(1, 2) + HOLD(2)
    + DESTROY(1, 0) + RENAME(1, 4) + CREATE_STREAM(1, 2, 1) + HOLD(2) + DESTROY(1, 0) + REOPEN,
    "names": CREATE_STREAM(0, 9) + CREATE_STREAM(0, 10) + CREATE_STREAM(0, 11) + CREATE_STREAM(0, 12)
    + CREATE_STREAM(0, 5) + CREATE_STREAM(0, 6) + CREATE_STREAM(0, 16) + CREATE_STREAM(0, 17)
    + RENAME(0, 1) + DESTROY_NAMED(0, 13) + REOPEN,
    "faults": CREATE_STREAM(0, 2) + WRITE(0, 0, 8000, 3) + FAIL_WRITE(2, 0, 100, 6000)
    + FAIL_CREATE(1, 0, 7) + FAIL_DESTROY(3, 0, 0) + FAIL_WRITE(0, 0, 4000, 200) + REOPEN,
    "many": sum((CREATE_STREAM(0, 200 + i) + [i, 65 + i] + WRITE(i, i * 7, 100 + i * 50, i)
                 for i in range(12)), []) + REOPEN,
    "transaction": TRANSACTED + CREATE_STORAGE(0, 8) + CREATE_STREAM(1, 2) + WRITE(0, 0, 5000, 4)
    + COMMIT() + RENAME(1, 16) + CREATE_STREAM(0, 7) + REVERT + CREATE_STREAM(0, 4)
    + WRITE(1, 10, 300, 2) + COMMIT(3) + COMMIT(9) + DESTROY(0, 0) + REOPEN + CREATE_STREAM(0, 9)
    + FAIL_WRITE(2, 0, 0, 100) + COMMIT() + REOPEN,
}

os.makedirs(out, exist_ok=True)
for name, script in scripts.items():
    body = bytes(b & 255 for b in script)
    for image_name in ["", "gsf-t1.cfb", "gsf-t4.cfb", "engine-12-changes.cfb", "interop-handmade-v4.cfb"]:
        image = open(os.path.join(images, image_name), "rb").read() if image_name else b""
        tag = os.path.splitext(image_name)[0] or "new"
        with open(os.path.join(out, f"{name}-{tag}"), "wb") as f:
            f.write(struct.pack("<H", len(body)) + body + image)
print(f"wrote {len(scripts) * 5} seeds to {out}", file=sys.stderr)
