#!/usr/bin/env python3
"""The `stgtool` tool run as a user runs it: exit statuses, messages, output, and what each
command leaves in the file and on disk.

Usage: stgtool_test.py PATH_TO_STG [unittest arguments]
"""
import json
import os
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import stgtool_program  # noqa: E402
from stgtool_program import ok, run  # noqa: E402


def tree_json(path, sha=True):
    return json.loads(ok("tree", "--json", *(["--sha256"] if sha else []), path))


def content(path):
    """The tree with every element's facts, less the root's modified time (which follows any
    change, even one undone)."""
    doc = tree_json(path)
    doc["elements"][0].pop("mtime")
    return doc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def find_entry(data, name):
    """Offset of the directory entry whose name is `name` (UTF-16LE, with its length)."""
    raw = name.encode("utf-16-le") + b"\0\0"
    at = 0
    while True:
        at = data.find(raw, at)
        assert at >= 0, f"no entry named {name!r}"
        if at % 128 == 0 and int.from_bytes(data[at + 0x40:at + 0x42], "little") == len(raw):
            return at
        at += 1


def patch_entry(path, name, **fields):
    """Edits a directory entry in place: new_name (same length), clsid, type, state_bits,
    start (first sector) and size."""
    with open(path, "r+b") as f:
        data = f.read()
        at = find_entry(data, name)
        if "new_name" in fields:
            new = fields["new_name"].encode("utf-16-le")
            assert len(new) == 2 * len(name)
            f.seek(at)
            f.write(new)
        if "clsid" in fields:
            f.seek(at + 0x50)
            f.write(fields["clsid"])
        if "type" in fields:
            f.seek(at + 0x42)
            f.write(bytes([fields["type"]]))
        if "state_bits" in fields:
            f.seek(at + 0x60)
            f.write(fields["state_bits"].to_bytes(4, "little"))
        if "start" in fields:
            f.seek(at + 0x74)
            f.write(fields["start"].to_bytes(4, "little"))
        if "size" in fields:
            f.seek(at + 0x78)
            f.write(fields["size"].to_bytes(8, "little"))


class Base(stgtool_program.FolderTest):
    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def sample(self):
        """A file with storages, mini and regular streams, and an empty stream."""
        f = self.path("sample.cfb")
        ok("new", f)
        ok("put", "-p", f, "Docs/Small", stdin=b"small content")
        ok("put", f, "Big", stdin=bytes(range(256)) * 40)
        ok("put", f, "Empty", stdin=b"")
        ok("mkdir", "-p", f, "Docs/Deep/Deeper")
        return f

    def assertFails(self, args, code, *message_parts, stdin=None):
        got, out, err = run(*args, stdin=stdin)
        self.assertEqual(got, code, f"stgtool {args}: {err}")
        lines = err.strip().splitlines()
        self.assertGreaterEqual(len(lines), 1)
        self.assertTrue(lines[-1].startswith("stgtool: "), err)
        for part in message_parts:
            self.assertIn(part, err)
        return err


class Usage(Base):
    COMMANDS = ["ls", "tree", "cat", "info", "check", "new", "put", "mkdir", "rm", "mv",
                "import", "export", "compact"]

    def test_help_for_the_tool_and_every_command(self):
        out = ok("--help").decode()
        for c in self.COMMANDS:
            self.assertIn("stgtool " + c, out)
            self.assertIn(f"Usage: stgtool {c}", ok(c, "--help").decode())

    def test_usage_errors_exit_2(self):
        f = self.sample()
        cases = [
            [],
            ["frobnicate", f],
            ["ls", "--bogus", f],
            ["ls"],
            ["ls", f, "a", "b"],
            ["cat", f],
            ["tree", "--sha256", f],
            ["mv", f, "Big", "A/B"],
            ["cat", f, "bad\\escape"],
            ["put", f, "/", "-"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, _, err = run(*args)
                self.assertEqual(code, 2, err)
                self.assertTrue(err.startswith("stgtool"), err)

    def test_options_after_operands_and_double_dash(self):
        f = self.sample()
        self.assertEqual(ok("ls", f, "-l"), ok("ls", "-l", f))
        ok("put", f, "--", "-dash", stdin=b"x")
        self.assertEqual(ok("cat", f, "--", "-dash"), b"x")


class Failures(Base):
    def test_one_line_naming_file_and_status(self):
        f = self.sample()
        text = self.write("text.txt", b"just some text, long enough to be more than a header" * 20)
        cases = [
            (["ls", self.path("missing.cfb")], "missing.cfb", "could not be found"),
            (["ls", self.path("no", "such", "dir.cfb")], "dir.cfb", "does not exist"),
            (["tree", text], "text.txt", "not a compound file"),
            (["cat", f, "Nope"], "Nope", "could not be found"),
            (["cat", f, "Docs"], "Docs", "could not be found"),
            (["ls", f, "Docs/Nope"], "Docs/Nope", "could not be found"),
            (["rm", f, "Docs"], "Docs", "is a storage"),
            (["mv", f, "Big", "empty"], "already exists"),
            (["mkdir", f, "Docs"], "Docs", "already exists"),
            (["put", f, "Docs", "-"], "Docs", "is a storage"),
            (["put", f, "Big", self.path("missing-source")], "stgtool: " + self.path("missing-source"),
             "No such file"),
            (["new", f], f, "already exists"),
            (["put", f, "Self", f], "the source is the compound file itself"),
            (["check", text], "text.txt", "not a compound file"),
        ]
        for args, *parts in cases:
            with self.subTest(args=args):
                err = self.assertFails(args, 1, *parts)
                self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_failed_commands_change_nothing(self):
        f = self.sample()
        before = content(f)
        for args in (["rm", f, "Docs"], ["mv", f, "Big", "EMPTY"], ["put", f, "Big", self.dir],
                     ["mkdir", f, "Big"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args)[0], 1)
                self.assertEqual(content(f), before)


class Reading(Base):
    def test_ls_and_tree(self):
        f = self.sample()
        self.assertEqual(ok("ls", f).decode().split("\n"), ["Big", "Docs", "Empty", ""])
        self.assertEqual(ok("ls", f, "Docs").decode().split(), ["Deep", "Small"])
        self.assertEqual(ok("ls", f, "/Docs/").decode().split(), ["Deep", "Small"])
        self.assertEqual(ok("ls", f, "Docs/Small").decode(), "Small\n")
        long = ok("ls", "-l", f).decode().splitlines()
        self.assertEqual(long[0].split()[:2], ["stream", "10240"])
        self.assertEqual(long[1].split()[:2], ["storage", "0"])
        self.assertEqual(
            ok("tree", f).decode(),
            "/\n  Big\n  Docs/\n    Deep/\n      Deeper/\n    Small\n  Empty\n")

    def test_lookups_ignore_case(self):
        f = self.sample()
        self.assertEqual(ok("cat", f, "docs/SMALL"), b"small content")

    def test_cat_gives_exact_bytes(self):
        f = self.sample()
        # Sizes around the mini-stream cutoff and sector boundaries.
        for size in (0, 1, 63, 64, 511, 512, 4095, 4096, 4097, 70000):
            data = os.urandom(size)
            ok("put", f, f"S{size}", stdin=data)
            with self.subTest(size=size):
                self.assertEqual(ok("cat", f, f"S{size}"), data)

    def test_json_shape(self):
        f = self.sample()
        doc = tree_json(f)
        self.assertEqual((doc["version"], doc["sector_size"]), (3, 512))
        paths = [e["path"] for e in doc["elements"]]
        self.assertEqual(paths, [[], ["Big"], ["Docs"], ["Docs", "Deep"],
                                 ["Docs", "Deep", "Deeper"], ["Docs", "Small"], ["Empty"]])
        big = doc["elements"][1]
        self.assertEqual(set(big), {"path", "kind", "size", "clsid", "state_bits", "ctime",
                                    "mtime", "sha256"})
        self.assertEqual((big["kind"], big["size"], big["clsid"]), ("stream", 10240, ""))
        import hashlib
        self.assertEqual(big["sha256"], hashlib.sha256(bytes(range(256)) * 40).hexdigest())
        docs = doc["elements"][2]
        self.assertEqual((docs["kind"], docs["size"]), ("storage", 0))
        self.assertNotIn("sha256", docs)
        self.assertNotIn("sha256", tree_json(f, sha=False)["elements"][1])

    def test_clsid_and_state_bits(self):
        f = self.sample()
        clsid = bytes.fromhex("0609020000000000C000000000000046")
        patch_entry(f, "Docs", clsid=clsid, state_bits=0x1234)
        docs = tree_json(f)["elements"][2]
        self.assertEqual(docs["clsid"], "00020906-0000-0000-C000-000000000046")
        self.assertEqual(docs["state_bits"], 0x1234)
        self.assertIn("00020906-0000-0000-C000-000000000046", ok("ls", "-l", f).decode())

    def test_info_and_check(self):
        f = self.sample()
        info = dict(line.split(": ", 1) for line in ok("info", f).decode().splitlines())
        self.assertEqual(info["version"], "3 (minor 0x003E)")
        self.assertEqual(info["sector size"], "512")
        self.assertEqual(info["storages"], "3")
        self.assertEqual(info["streams"], "3")
        self.assertEqual(int(info["file size"]), os.path.getsize(f))
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")

    def test_check_reports_a_fault_and_exits_1(self):
        f = self.sample()
        patch_entry(f, "Big", size=20000)  # longer than its chain
        code, out, err = run("check", f)
        self.assertEqual(code, 1)
        self.assertIn("fault: stream 'Big'", out.decode())
        self.assertIn("1 fault", err)


class Names(Base):
    def test_control_characters_round_trip(self):
        f = self.sample()
        ok("put", f, "\\x05SummaryInformation", stdin=b"props")
        ok("put", f, "Docs/tab\\x09here", stdin=b"tab")
        self.assertIn("\\x05SummaryInformation", ok("ls", f).decode().split())
        self.assertEqual(ok("cat", f, "\\x05SummaryInformation"), b"props")
        self.assertEqual(ok("cat", f, "Docs/tab\\x09here"), b"tab")
        names = [e["path"][-1] for e in tree_json(f)["elements"] if e["path"]]
        self.assertIn("\x05SummaryInformation", names)
        self.assertIn("tab\there", names)

    def test_slash_and_backslash_in_names_written_by_others(self):
        f = self.sample()
        ok("put", f, "Docs/Deep/aXb", stdin=b"slash")
        ok("put", f, "Docs/Deep/cXd", stdin=b"back")
        patch_entry(f, "aXb", new_name="a/b")
        patch_entry(f, "cXd", new_name="c\\d")
        self.assertEqual(ok("ls", f, "Docs/Deep").decode(), "a\\x2Fb\nc\\x5Cd\nDeeper\n")
        self.assertEqual(ok("cat", f, "Docs/Deep/c\\x5Cd"), b"back")
        self.assertEqual(ok("cat", f, "Docs/Deep/a\\x2Fb"), b"slash")
        self.assertEqual(tree_json(f)["elements"][4]["path"], ["Docs", "Deep", "a/b"])

    def test_non_ascii_names(self):
        f = self.sample()
        for name in ("Ärger", "straße", "Щука", "\u4840\u3800"):
            ok("put", f, name, stdin=name.encode())
            with self.subTest(name=name):
                self.assertEqual(ok("cat", f, name), name.encode())
        self.assertEqual(ok("cat", f, "äRGER"), "Ärger".encode())
        self.assertEqual(ok("cat", f, "щУКА"), "Щука".encode())


class Writing(Base):
    def test_new_refuses_existing_unless_forced(self):
        f = self.sample()
        self.assertEqual(run("new", f)[0], 1)
        self.assertEqual(len(tree_json(f)["elements"]), 7)
        ok("new", "--force", f)
        self.assertEqual(len(tree_json(f)["elements"]), 1)

    def test_put_replaces_and_creates_parents(self):
        f = self.sample()
        src = self.write("src.bin", os.urandom(9000))
        ok("put", f, "Big", src)
        self.assertEqual(ok("cat", f, "Big"), read(src))
        ok("put", f, "Big", stdin=b"short again")
        self.assertEqual(ok("cat", f, "Big"), b"short again")
        self.assertEqual(run("put", f, "New/Deep/X", src)[0], 1)
        ok("put", "-p", f, "New/Deep/X", src)
        self.assertEqual(ok("ls", f, "New/Deep").decode(), "X\n")
        self.assertEqual(ok("ls", f).decode().split(), ["Big", "Docs", "Empty", "New"])
        self.assertEqual(ok("ls", "-U", f).decode().split(), ["Big", "New", "Docs", "Empty"])
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")

    def test_put_that_fails_keeps_the_old_content(self):
        f = self.sample()
        old = ok("cat", f, "Big")
        # A folder opens but cannot be read: the copy fails part-way.
        self.assertEqual(run("put", f, "Big", self.dir)[0], 1)
        self.assertEqual(ok("cat", f, "Big"), old)
        self.assertEqual(ok("ls", f).decode().split(), ["Big", "Docs", "Empty"])

    def test_mkdir_rm_mv(self):
        f = self.sample()
        ok("mkdir", f, "Docs/New")
        ok("mkdir", "-p", f, "Docs/New")
        ok("mkdir", "-p", f, "A/B/C")
        ok("mv", f, "Docs/Small", "Renamed")
        self.assertEqual(ok("cat", f, "Docs/Renamed"), b"small content")
        ok("rm", f, "Docs/Renamed")
        ok("rm", "-r", f, "A")
        self.assertEqual(ok("tree", f).decode(),
                         "/\n  Big\n  Docs/\n    Deep/\n      Deeper/\n    New/\n  Empty\n")
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")


class Transfer(Base):
    def make_tree(self):
        src = self.path("src")
        self.write("src/top.txt", b"top")
        self.write("src/empty", b"")
        self.write("src/Sub/big.bin", os.urandom(10000))
        self.write("src/Sub/Inner/small", os.urandom(100))
        self.write("src/\\x05Info", b"control")  # an escaped name becomes a control character
        os.makedirs(self.path("src", "Empty dir"))
        return src

    def listing(self, root):
        out = {}
        for folder, dirs, files in os.walk(root):
            rel = os.path.relpath(folder, root)
            for d in dirs:
                out[os.path.normpath(os.path.join(rel, d))] = None
            for name in files:
                with open(os.path.join(folder, name), "rb") as h:
                    out[os.path.normpath(os.path.join(rel, name))] = h.read()
        return out

    def test_import_then_export_gives_the_same_tree(self):
        src = self.make_tree()
        f = self.path("imported.cfb")
        ok("import", f, src)
        self.assertIn("\x05Info", [e["path"][-1] for e in tree_json(f)["elements"] if e["path"]])
        out = self.path("out")
        ok("export", f, out)
        self.assertEqual(self.listing(out), self.listing(src))
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")

    def test_import_into_a_new_file_appears_only_when_complete(self):
        src = self.make_tree()
        self.write("src/Sub/large.bin", os.urandom(300000))
        f = self.path("new.cfb")
        # A full disk half-way (a file-size limit): no file under that name, no leftovers.
        def limit():
            import resource
            import signal
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        p = subprocess.run([stgtool_program.STG, "import", f, src], capture_output=True,
                           preexec_fn=limit, timeout=300)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b"disk", p.stderr.lower())
        self.assertEqual(sorted(os.listdir(self.dir)), ["src"])
        # Without the limit it is built whole, with the usual permissions; importing again
        # merges into it in place.
        ok("import", f, src)
        self.assertEqual(sorted(os.listdir(self.dir)), ["new.cfb", "src"])
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o666 & ~mask)
        self.write("more/extra", b"extra")
        ok("import", f, self.path("more"))
        self.assertEqual(ok("cat", f, "extra"), b"extra")
        self.assertEqual(len(ok("cat", f, "Sub/large.bin")), 300000)
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")

    def test_import_skips_symbolic_links(self):
        src = self.make_tree()
        os.symlink("/etc/passwd", os.path.join(src, "link"))
        f = self.path("imported.cfb")
        code, _, err = run("import", f, src)
        self.assertEqual(code, 0)
        self.assertIn("link: skipped: symbolic link", err)
        self.assertNotIn("link", ok("ls", f).decode().split())

    def test_import_of_a_folder_holding_the_file_itself(self):
        src = self.make_tree()
        f = os.path.join(src, "inside.cfb")
        code, _, err = run("import", f, src)
        self.assertEqual(code, 0, err)
        self.assertIn("inside.cfb: skipped: the file being written", err)
        self.assertNotIn("inside.cfb", ok("ls", f).decode().split())

    def test_export_never_writes_outside_or_through_links(self):
        f = self.sample()
        for name in (".", ".."):
            ok("put", f, name, stdin=b"dots")
        ok("put", f, "Docs/..", stdin=b"inner dots")
        out = self.path("out")
        ok("export", f, out)
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(["Big", "Docs", "Empty", "\\x2E", "\\x2E\\x2E"]))
        self.assertEqual(read(os.path.join(out, "Docs", "\\x2E\\x2E")), b"inner dots")
        self.assertEqual(sorted(os.listdir(self.dir)), ["out", "sample.cfb"])

        # A symbolic link planted where a stream goes is neither followed nor replaced.
        target = self.write("victim", b"untouched")
        out2 = self.path("out2")
        os.makedirs(out2)
        os.symlink(target, os.path.join(out2, "Big"))
        os.symlink(self.dir, os.path.join(out2, "Docs"))
        code, _, err = run("export", f, out2)
        self.assertEqual(code, 1)
        self.assertEqual(read(target), b"untouched")
        self.assertTrue(os.path.islink(os.path.join(out2, "Big")))
        self.assertNotIn("Small", os.listdir(self.dir))
        self.assertEqual(read(os.path.join(out2, "Empty")), b"")  # the rest goes on

    def test_export_never_overwrites(self):
        f = self.sample()
        out = self.path("out")
        ok("export", f, out)
        with open(os.path.join(out, "Big"), "wb") as h:
            h.write(b"mine")
        self.assertEqual(run("export", f, out)[0], 1)
        self.assertEqual(read(os.path.join(out, "Big")), b"mine")


class Compact(Base):
    def test_compact_keeps_everything_and_frees_space(self):
        f = self.sample()
        for k in range(20):
            ok("put", f, f"Junk{k}", stdin=os.urandom(6000))
        patch_entry(f, "Docs", clsid=bytes(range(16)), state_bits=7)
        for k in range(20):
            ok("rm", f, f"Junk{k}")
        os.chmod(f, 0o640)
        before = tree_json(f)
        size_before = os.path.getsize(f)
        ok("compact", f)
        after = tree_json(f)
        self.assertLess(os.path.getsize(f), size_before)
        self.assertEqual(after, before)
        self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o640)
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")
        self.assertEqual(sorted(os.listdir(self.dir)), ["sample.cfb"])

    def test_compact_through_a_symbolic_link_replaces_the_file_it_names(self):
        f = self.sample()
        link = self.path("link.cfb")
        os.symlink(f, link)
        before = content(f)
        ok("compact", link)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(content(f), before)

    def test_compact_refuses_what_a_copy_would_lose(self):
        f = self.sample()
        patch_entry(f, "Empty", type=3)  # an element kind the service does not show
        original = read(f)
        self.assertFails(["compact", f], 1, "not compacted")
        self.assertEqual(read(f), original)

    def test_compact_of_a_damaged_file_leaves_it_unchanged(self):
        f = self.sample()
        patch_entry(f, "Big", start=0x7FFFFF)  # Big's chain starts past the end
        original = read(f)
        self.assertEqual(run("compact", f)[0], 1)
        self.assertEqual(read(f), original)
        self.assertEqual(sorted(os.listdir(self.dir)), ["sample.cfb"])


if __name__ == "__main__":
    stgtool_program.STG = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
