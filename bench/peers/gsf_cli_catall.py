#!/usr/bin/python3
"""CATALL through libgsf's command-line tool alone: "streams=N bytes=B sumcrc=S".

  gsf_cli_catall.py FILE

`gsf list FILE` gives every stream's path and size; `gsf cat FILE PATH...` then writes
the streams one after another, and its output is cut by the listed sizes. Paths are
passed in batches that keep the command line well under the kernel's limit; every
batch is one more run of gsf, which opens the file again. The pipe is read through a
1 MiB buffer: gsf writes in small pieces, and reading them one by one would measure
this script rather than gsf.
"""
import subprocess
import sys
import zlib

ARGUMENT_BYTES = 512 * 1024
CHUNK = 1 << 20


def listed_streams(file):
    out = subprocess.run(["gsf", "list", file], check=True, stdout=subprocess.PIPE).stdout
    streams = []
    # The first line is a heading; stream lines are "f <size> <path>" padded with blanks.
    for line in out.decode("utf-8", "surrogateescape").splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 3 and fields[0] == "f":
            streams.append((fields[-1], int(fields[-2])))
    return streams


def batches(streams):
    batch, used = [], 0
    for path, size in streams:
        if batch and used + len(path) + 1 > ARGUMENT_BYTES:
            yield batch
            batch, used = [], 0
        batch.append((path, size))
        used += len(path) + 1
    if batch:
        yield batch


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gsf_cli_catall.py FILE\n")
        return 2
    file = argv[1]
    count = total = sumcrc = 0
    for batch in batches(listed_streams(file)):
        gsf = subprocess.Popen(["gsf", "cat", file] + [p for p, _ in batch],
                               stdout=subprocess.PIPE, bufsize=CHUNK)
        for path, size in batch:
            crc, left = 0, size
            while left:
                piece = gsf.stdout.read(min(left, CHUNK))
                if not piece:
                    raise SystemExit("gsf cat stopped short in " + path)
                crc = zlib.crc32(piece, crc)
                left -= len(piece)
            count += 1
            total += size
            sumcrc += crc
        if gsf.stdout.read(1):
            raise SystemExit("gsf cat wrote more than the listed sizes")
        if gsf.wait() != 0:
            raise SystemExit("gsf cat failed")
    print("streams=%d bytes=%d sumcrc=%d" % (count, total, sumcrc))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
