#!/usr/bin/python3
"""Python's olefile (Debian's python3-olefile) doing the benchmark jobs:

  olefile_peer.py list FILE     one line per element below the root:
                                "D<TAB>0<TAB>path" or "S<TAB>size<TAB>path"
  olefile_peer.py catall FILE   "streams=N bytes=B sumcrc=S"

The tree is olefile's parsed directory (each entry's kids); streams are opened through
its public openstream() and read in 1 MiB pieces. olefile builds that tree recursively,
so the recursion limit is raised for the 1,000-level file.
"""
import sys
import zlib

import olefile

CHUNK = 1 << 20


def elements(entry, path):
    """Yields (entry, path list) for everything below `entry`, depth first."""
    for kid in entry.kids:
        kid_path = path + [kid.name]
        yield kid, kid_path
        if kid.entry_type == olefile.STGTY_STORAGE:
            yield from elements(kid, kid_path)


def list_job(ole):
    lines = []
    for entry, path in elements(ole.root, []):
        if entry.entry_type == olefile.STGTY_STORAGE:
            lines.append("D\t0\t%s\n" % "/".join(path))
        elif entry.entry_type == olefile.STGTY_STREAM:
            lines.append("S\t%d\t%s\n" % (entry.size, "/".join(path)))
    sys.stdout.write("".join(lines))


def catall_job(ole):
    streams = total = sumcrc = 0
    for entry, path in elements(ole.root, []):
        if entry.entry_type != olefile.STGTY_STREAM:
            continue
        stream = ole.openstream(path)
        crc = 0
        while True:
            piece = stream.read(CHUNK)
            if not piece:
                break
            crc = zlib.crc32(piece, crc)
            total += len(piece)
        streams += 1
        sumcrc += crc
    print("streams=%d bytes=%d sumcrc=%d" % (streams, total, sumcrc))


def main(argv):
    jobs = {"list": list_job, "catall": catall_job}
    if len(argv) != 3 or argv[1] not in jobs:
        sys.stderr.write("usage: olefile_peer.py list|catall FILE\n")
        return 2
    sys.setrecursionlimit(100000)
    ole = olefile.OleFileIO(argv[2])
    try:
        jobs[argv[1]](ole)
    finally:
        ole.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
