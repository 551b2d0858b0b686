#!/usr/bin/env python3
"""Our files against independent readers and writers: files written by libgsf's `gsf`
read identically in `stgtool` and olefile; files we write read identically in olefile and
`gsf`; files gsf wrote and we changed still open in both; damaged files give a status,
never a crash.

Usage: interop_test.py PATH_TO_STG [unittest arguments]
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import olefile_tree  # noqa: E402
import stgtool_program  # noqa: E402
from stgtool_program import ok, run  # noqa: E402

GSF = shutil.which("gsf")


def by_path(doc):
    """The document with its elements in one order, so that two readers' walks compare."""
    doc = dict(doc)
    doc["elements"] = sorted(doc["elements"], key=lambda e: [p.upper() for p in e["path"]])
    return doc


def ours(path):
    return by_path(json.loads(ok("tree", "--json", "--sha256", path)))


def olefiles(path):
    return by_path(json.loads(json.dumps(olefile_tree.tree(path, sha=True))))


def gsf_list(path):
    """{path: (kind, size)} as `gsf list` shows it (the root left out)."""
    out = subprocess.run([GSF, "list", path], capture_output=True, check=True, timeout=120)
    items = {}
    for line in out.stdout.decode("utf-8").splitlines()[1:]:
        m = re.match(r"^([fd])\s+(?:\S+ \S+)?\s+(\d+) (.*)$", line)
        assert m, line
        if m.group(3) != "*root*":
            items[m.group(3)] = (m.group(1), int(m.group(2)))
    return items


def gsf_cat(path, member):
    return subprocess.run([GSF, "cat", path, member], capture_output=True, check=True,
                          timeout=120).stdout


def make_tree(root, seed=1):
    """A folder tree that covers the cases that matter: sizes around the mini-stream cutoff
    and sector sizes, empty files, nesting, non-ASCII names, a wide folder."""
    import random
    rnd = random.Random(seed)
    files = {
        "Top.txt": b"top level",
        "empty": b"",
        "Größe/Ärger.bin": rnd.randbytes(4095),
        "Größe/Щука": rnd.randbytes(4096),
        "Größe/cutoff+1": rnd.randbytes(4097),
        "A/B/C/deep": rnd.randbytes(700),
        "A/B/big": rnd.randbytes(150000),
        "A/one": b"1",
    }
    for k in range(40):
        files[f"Wide/item{k:02d}"] = rnd.randbytes(rnd.choice([10, 63, 64, 65, 511, 513, 5000]))
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    return files


class Base(stgtool_program.FolderTest):
    FOLDER_PREFIX = "stgtool-interop-"

    def gsf_file(self):
        src = self.path("src")
        files = make_tree(src)
        out = self.path("gsf.ole")
        subprocess.run([GSF, "createole", out, src], check=True, capture_output=True, cwd=self.dir)
        return out, files

    def assertSameEverywhere(self, path):
        mine = ours(path)
        theirs = olefiles(path)
        self.assertEqual(mine, theirs)
        return mine

    def assertNoFault(self, path):
        code, out, err = run("check", path)
        self.assertEqual(code, 0, out.decode() + err)


@unittest.skipIf(GSF is None, "gsf is not installed")
class ReadingOthersFiles(Base):
    def test_gsf_files_read_as_olefile_reads_them(self):
        path, files = self.gsf_file()
        doc = self.assertSameEverywhere(path)
        streams = [e for e in doc["elements"] if e["kind"] == "stream"]
        self.assertEqual(len(streams), len(files))
        self.assertNoFault(path)


@unittest.skipIf(GSF is None, "gsf is not installed")
class OthersReadingOurFiles(Base):
    def test_imported_tree_reads_the_same_in_olefile_and_gsf(self):
        src = self.path("src")
        files = make_tree(src)
        path = self.path("ours.cfb")
        ok("import", path, src)
        self.assertSameEverywhere(path)
        listed = gsf_list(path)
        for rel, data in files.items():
            with self.subTest(stream=rel):
                self.assertEqual(listed[rel], ("f", len(data)))
                self.assertEqual(gsf_cat(path, rel), data)

    def test_edits_in_place_keep_the_file_readable_by_both(self):
        path = self.path("ours.cfb")
        ok("new", path)
        big = os.urandom(20000)
        ok("put", "-p", path, "S/T/grows", stdin=b"x" * 100)
        ok("put", path, "S/T/grows", stdin=big)  # mini stream -> regular sectors
        ok("put", path, "shrinks", stdin=big)
        ok("put", path, "shrinks", stdin=b"tiny")  # and back
        ok("mkdir", "-p", path, "Gone/Inner")
        ok("put", path, "Gone/Inner/x", stdin=big)
        ok("rm", "-r", path, "Gone")
        ok("mv", path, "S", "Renamed")
        self.assertSameEverywhere(path)
        self.assertEqual(gsf_list(path),
                         {"Renamed": ("d", 0), "Renamed/T": ("d", 0),
                          "Renamed/T/grows": ("f", 20000), "shrinks": ("f", 4)})
        self.assertEqual(gsf_cat(path, "Renamed/T/grows"), big)
        self.assertNoFault(path)


@unittest.skipIf(GSF is None, "gsf is not installed")
class ChangingOthersFiles(Base):
    def test_gsf_file_changed_by_us_still_opens_in_both(self):
        path, files = self.gsf_file()
        new = os.urandom(7000)
        ok("put", path, "src/Added", stdin=new)
        ok("put", path, "src/Größe/Щука", stdin=b"now small")
        ok("rm", "-r", path, "src/Wide")
        ok("mv", path, "src/A/one", "uno")
        ok("mkdir", path, "src/NewStorage")
        self.assertSameEverywhere(path)
        listed = gsf_list(path)
        self.assertEqual(listed["src/Added"], ("f", 7000))
        self.assertEqual(listed["src/A/uno"], ("f", 1))
        self.assertFalse([p for p in listed if p.startswith("src/Wide")])
        self.assertEqual(gsf_cat(path, "src/Added"), new)
        self.assertEqual(gsf_cat(path, "src/Größe/Щука"), b"now small")
        self.assertEqual(gsf_cat(path, "src/A/B/big"), files["A/B/big"])
        self.assertNoFault(path)

    def test_compacted_gsf_file_keeps_its_content(self):
        path, _ = self.gsf_file()
        ok("rm", "-r", path, "src/A")
        before = olefiles(path)
        ok("compact", path)
        after = self.assertSameEverywhere(path)
        before["elements"][0].pop("mtime")
        after["elements"][0].pop("mtime")
        self.assertEqual(after, before)


class Layout:
    """Just enough of a file's layout to damage it on purpose: the FAT (header DIFAT only)
    and the directory entries by name."""

    def __init__(self, data):
        self.data = bytearray(data)
        self.ss = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        nfat = struct.unpack_from("<I", data, 0x2C)[0]
        fat_sectors = struct.unpack_from("<%dI" % min(nfat, 109), data, 0x4C)
        self.fat_at = []
        for s in fat_sectors:
            for k in range(self.ss // 4):
                self.fat_at.append(self.offset(s) + 4 * k)
        self.dir_sectors = self.chain(struct.unpack_from("<I", data, 0x30)[0])

    def offset(self, sector):
        return (sector + 1) * self.ss

    def fat(self, s):
        return struct.unpack_from("<I", self.data, self.fat_at[s])[0]

    def set_fat(self, s, v):
        struct.pack_into("<I", self.data, self.fat_at[s], v)

    def chain(self, s):
        out = []
        while s < 0xFFFFFFFA and len(out) <= len(self.fat_at):
            out.append(s)
            s = self.fat(s)
        return out

    def entry(self, name):
        raw = name.encode("utf-16-le") + b"\0\0"
        for s in self.dir_sectors:
            for k in range(self.ss // 128):
                at = self.offset(s) + 128 * k
                n = struct.unpack_from("<H", self.data, at + 0x40)[0]
                if n == len(raw) and self.data[at:at + n] == raw:
                    return at
        raise KeyError(name)

    def put32(self, at, v):
        struct.pack_into("<I", self.data, at, v)

    def put64(self, at, v):
        struct.pack_into("<Q", self.data, at, v)


@unittest.skipIf(GSF is None, "gsf is not installed")
class DamagedFiles(Base):
    """Edits of a good file, each with the status the reading commands must give. Every
    command must end with a status, never a crash; the check must find a fault."""

    def damage(self, path, edit):
        with open(path, "rb") as f:
            layout = Layout(f.read())
        edit(layout)
        with open(path, "wb") as f:
            f.write(layout.data)

    def test_damage_gives_a_status_never_a_crash(self):
        good, _ = self.gsf_file()

        def loop(l):
            chain = l.chain(struct.unpack_from("<I", l.data, l.entry("big") + 0x74)[0])
            l.set_fat(chain[2], chain[1])  # well before the size is reached

        F = "FILE"
        cases = [
            # (what, edit, a command that must fail, text in its message)
            ("signature", lambda l: l.data.__setitem__(0, 0), ["ls", F], "not a compound file"),
            ("header cut", lambda l: l.data.__delitem__(slice(300, None)), ["tree", F],
             "not a compound file"),
            ("sector shift", lambda l: l.put32(0x1E, 7), ["ls", F], "not a compound file"),
            ("FAT loop", loop, ["cat", F, "src/A/B/big"], "damaged"),
            ("size past the file", lambda l: l.put64(l.entry("big") + 0x78, 1 << 30),
             ["cat", F, "src/A/B/big"], "damaged"),
            ("directory chain past the end", lambda l: l.put32(0x30, 0xFFFFF), ["ls", F],
             "damaged"),
            ("body cut short", lambda l: l.data.__delitem__(slice(len(l.data) // 2, None)),
             ["tree", "--json", "--sha256", F], "damaged"),
        ]
        for n, (what, edit, failing, text) in enumerate(cases):
            with self.subTest(damage=what):
                path = self.path(f"damaged{n}.ole")
                shutil.copyfile(good, path)
                self.damage(path, edit)
                code, _, err = run(*[path if a == F else a for a in failing])
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                # No command crashes on it (run() asserts that), and the check finds a fault.
                for args in (["ls", "-l", path], ["tree", path], ["info", path],
                             ["tree", "--json", "--sha256", path],
                             ["export", path, self.path(f"out{n}")]):
                    run(*args)
                self.assertEqual(run("check", path)[0], 1)

    def test_a_storage_whose_child_is_out_of_range_reads_as_empty(self):
        # Its elements lie outside the directory: nothing to list, the rest reads as before,
        # and the check reports the link.
        path, files = self.gsf_file()
        self.damage(path, lambda l: l.put32(l.entry("Wide") + 0x4C, 5000))
        self.assertEqual(ok("ls", path, "src/Wide"), b"")
        self.assertIn("Wide", ok("ls", path, "src").decode().split())
        self.assertEqual(ok("cat", path, "src/Größe/cutoff+1"), files["Größe/cutoff+1"])
        self.assertEqual(run("check", path)[0], 1)

    def test_damage_in_one_stream_leaves_the_rest_readable(self):
        path, files = self.gsf_file()
        self.damage(path, lambda l: l.set_fat(
            l.chain(struct.unpack_from("<I", l.data, l.entry("big") + 0x74)[0])[3], 0xFFFFFFFF))
        self.assertEqual(run("cat", path, "src/A/B/big")[0], 1)
        self.assertEqual(ok("cat", path, "src/Größe/cutoff+1"), files["Größe/cutoff+1"])
        self.assertEqual(ok("cat", path, "src/A/one"), b"1")
        self.assertIn("Wide", ok("ls", path, "src").decode().split())


if __name__ == "__main__":
    stgtool_program.STG = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
