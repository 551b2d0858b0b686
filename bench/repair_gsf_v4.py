#!/usr/bin/env python3
"""Repairs the one defect of libgsf 1.14.50's version-4 files that need DIFAT sectors.

libgsf sizes the FAT of a file with 4096-byte sectors as if the header took 512 bytes of
the first sector, and so counts one FAT sector too many: the header says N+1 FAT sectors,
the last sector listed as a FAT sector is the (last) DIFAT sector itself, the FAT marks that
sector as a FAT sector (FATSECT), and marks a sector past the end of the file as a DIFAT
sector (DIFSECT). Strict readers refuse such a file (one sector claimed twice); lenient ones
read it.

  repair_gsf_v4.py FILE

checks for exactly that pattern and mends it in place: the FAT count goes down by one, that
DIFAT slot becomes FREESECT, the DIFAT sector is marked DIFSECT and the mark past the end is
cleared. A file without the pattern is left alone. Prints what it did.
"""
import os
import struct
import sys

FREESECT, DIFSECT = 0xFFFFFFFF, 0xFFFFFFFC
MAXREGSECT = 0xFFFFFFFA
HEADER_DIFAT_SLOTS = 109


def repair(path):
    with open(path, "r+b") as f:
        header = f.read(512)
        sector = 1 << struct.unpack_from("<H", header, 0x1E)[0]
        per_sector = sector // 4
        fat_count = struct.unpack_from("<I", header, 0x2C)[0]
        difat_start, difat_count = struct.unpack_from("<II", header, 0x44)
        sectors = (os.path.getsize(path) - sector) // sector

        def at(s):
            return (s + 1) * sector

        # Every DIFAT slot as (file offset of the slot, value): the header's, then each DIFAT
        # sector's but its last word, which links to the next DIFAT sector.
        slots = [(0x4C + 4 * i, v) for i, v in enumerate(struct.unpack_from("<%dI" % HEADER_DIFAT_SLOTS, header, 0x4C))]
        difat_sectors = []
        s = difat_start
        for _ in range(difat_count):
            difat_sectors.append(s)
            f.seek(at(s))
            words = struct.unpack("<%dI" % per_sector, f.read(sector))
            slots += [(at(s) + 4 * i, words[i]) for i in range(per_sector - 1)]
            s = words[-1]
        fat = [(offset, v) for offset, v in slots if v < MAXREGSECT][:fat_count]
        last_offset, last = fat[-1]
        needed = -(-sectors // per_sector)
        if last not in difat_sectors or fat_count != needed + 1:
            return "%s: no such defect (%d FAT sectors for %d sectors), left as it is" % (path, fat_count, sectors)

        def entry(i):  # file offset of FAT entry i
            return at(fat[i // per_sector][1]) + 4 * (i % per_sector)

        f.seek(0x2C)
        f.write(struct.pack("<I", fat_count - 1))
        f.seek(last_offset)
        f.write(struct.pack("<I", FREESECT))
        f.seek(entry(last))
        f.write(struct.pack("<I", DIFSECT))
        if sectors < (fat_count - 1) * per_sector:
            f.seek(entry(sectors))
            if struct.unpack("<I", f.read(4))[0] == DIFSECT:
                f.seek(entry(sectors))
                f.write(struct.pack("<I", FREESECT))
        return "%s: FAT sectors %d -> %d; sector %d marked DIFSECT" % (path, fat_count, fat_count - 1, last)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: repair_gsf_v4.py FILE\n")
        return 2
    print(repair(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
