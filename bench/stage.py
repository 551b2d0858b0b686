#!/usr/bin/env python3
"""Writes the folder trees the benchmarks pack into compound files.

A tree's layout is the compound file's layout: a folder is a storage, a regular
file is a stream. Every byte is a pure function of the shape and the stream's
path, so every run, and every packer, stores the same names and the same bytes:

  size(path)    = lo + (first 4 bytes of sha256(SEED + "size|" + path), little endian) % (hi - lo + 1)
  content(path) = shake_128(SEED + "data|" + path), its first size(path) bytes

where path is the stream's '/'-separated path inside the compound file. A stream of more
than 64 MiB is made of 16 MiB pieces instead, piece k being the first bytes of
shake_128(SEED + "data|" + path + "|" + k), so that no piece is held in memory whole.

Shapes:
  wide  200 storages S000..S199 of 100 streams each; stream i is S{i//100:03}/f{i:05},
        100 to 3000 bytes (all in the mini stream)
  deep  1,000 storages "d" nested in one another; each holds "a" (100 to 3000 bytes)
        and "b" (4096 to 12287 bytes, regular sectors)
  big   64 streams big00..big63 of 16 MiB each under the root (1 GiB)
  many  1,000 storages M000..M999 of 99 streams each, 100,000 elements in all; stream i is
        M{i//99:03}/s{i:05}, 100 to 1000 bytes (the file a path-only open is measured on)
  huge  one stream "huge" of 5 GiB under the root

Beside the tree, OUT.MANIFEST.tsv lists "path<TAB>size<TAB>crc32 hex" for every stream,
sorted by path, and ends with "#total streams=N bytes=B sumcrc=S" (S: the decimal sum of
the per-stream zlib CRC-32s), the line a full read of the packed file must print.

Usage: stage.py SHAPE OUT      (OUT must not exist; the tree appears there complete or
                                not at all)
"""
import hashlib
import os
import shutil
import sys
import zlib

SEED = b"cfbbench-v1|"


def stream_size(path, lo, hi):
    digest = hashlib.sha256(SEED + b"size|" + path.encode()).digest()
    return lo + int.from_bytes(digest[:4], "little") % (hi - lo + 1)


PIECED = 64 << 20
PIECE = 16 << 20


def stream_pieces(path, size):
    """The stream's bytes, in pieces."""
    if size <= PIECED:
        yield hashlib.shake_128(SEED + b"data|" + path.encode()).digest(size)
        return
    for k, at in enumerate(range(0, size, PIECE)):
        name = SEED + b"data|" + path.encode() + b"|%d" % k
        yield hashlib.shake_128(name).digest(min(PIECE, size - at))


def storages_of_streams(storages, per_storage, storage_name, stream_name, lo, hi):
    """`storages` storages of `per_storage` streams each, the streams numbered through."""
    folders = [storage_name % s for s in range(storages)]
    streams = []
    for i in range(storages * per_storage):
        path = "%s/%s" % (storage_name % (i // per_storage), stream_name % i)
        streams.append((path, stream_size(path, lo, hi)))
    return folders, streams


def wide():
    return storages_of_streams(200, 100, "S%03d", "f%05d", 100, 3000)


def deep():
    folders, streams = [], []
    prefix = ""
    for _ in range(1000):
        prefix += "d/"
        folders.append(prefix[:-1])
        streams.append((prefix + "a", stream_size(prefix + "a", 100, 3000)))
        streams.append((prefix + "b", stream_size(prefix + "b", 4096, 12287)))
    return folders, streams


def big():
    return [], [("big%02d" % i, 16 << 20) for i in range(64)]


def many():
    return storages_of_streams(1000, 99, "M%03d", "s%05d", 100, 1000)


def huge():
    return [], [("huge", 5 << 30)]


SHAPES = {"wide": wide, "deep": deep, "big": big, "many": many, "huge": huge}


def write_tree(shape, out):
    folders, streams = SHAPES[shape]()
    out = os.path.abspath(out)
    if os.path.exists(out):
        raise SystemExit("stage.py: %s exists" % out)
    work = out + ".partial"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The deep tree's paths reach 2,000 characters; opening each file relative to
    # its folder keeps every path handed to the kernel short.
    for folder in folders:
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    rows = []
    for path, size in streams:
        folder, name = os.path.split(path)
        crc = 0
        dir_fd = os.open(os.path.join(work, folder), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dir_fd)
            try:
                for data in stream_pieces(path, size):
                    crc = zlib.crc32(data, crc)
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
            finally:
                os.close(fd)
        finally:
            os.close(dir_fd)
        rows.append((path, size, crc))
    rows.sort()
    total = "#total streams=%d bytes=%d sumcrc=%d" % (
        len(rows), sum(r[1] for r in rows), sum(r[2] for r in rows))
    manifest = out + ".MANIFEST.tsv"
    with open(manifest + ".partial", "w") as f:
        for path, size, crc in rows:
            f.write("%s\t%d\t%08x\n" % (path, size, crc))
        f.write(total + "\n")
    os.replace(manifest + ".partial", manifest)
    os.rename(work, out)
    return total


def main(argv):
    if len(argv) != 3 or argv[1] not in SHAPES:
        sys.stderr.write("usage: stage.py %s OUT\n" % "|".join(SHAPES))
        return 2
    print(argv[1], write_tree(argv[1], argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
