#!/usr/bin/env python3
"""The `stgtool` tool run as a user runs it: exit statuses, messages, output, and what each
command leaves in the file and on disk.

Usage: stgtool_test.py PATH_TO_STG [unittest arguments]
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(HERE), "fixtures")]
import fixtures  # noqa: E402
import stgtool_program  # noqa: E402
from stgtool_program import escaped, find_entry, ok, patch_entry, run, utf16  # noqa: E402


METADATA = ".stgtool-metadata"


def parse_escapes(text):
    """The name a path's escaped text stands for (\\xHH, \\uHHHH)."""
    return re.sub(r"\\(x[0-9A-Fa-f]{2}|u[0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1)[1:], 16)),
                  text)


def run_on_a_full_disk(*args):
    """Runs stgtool with no file allowed past 100,000 bytes, as a disk that fills up."""
    def limit():
        import resource
        import signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
    return subprocess.run([stgtool_program.STG, *args], capture_output=True, preexec_fn=limit,
                          timeout=300)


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


def element(path, *names):
    """The tree --json facts of the element at `names`."""
    for e in tree_json(path)["elements"]:
        if e["path"] == list(names):
            return e
    raise AssertionError(f"no element {names}")


class Base(stgtool_program.FolderTest):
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
                "clsid", "import", "export", "compact"]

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
            # Bad names: none can name an element, or a new one may not have them.
            ["cat", f, "x" * 32],
            ["put", f, "a:b"],
            ["put", "-p", f, "New!/S"],
            ["mkdir", f, "Docs/c\\x5Cd"],
            ["mv", f, "Big", "e!f"],
            ["clsid", f, "Big", "not-a-clsid"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, _, err = run(*args)
                self.assertEqual(code, 2, err)
                self.assertTrue(err.startswith("stgtool"), err)

    def test_version(self):
        self.assertRegex(ok("--version").decode(), r"^stgtool \(Structured Storage\) \d+\.\d+\n$")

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
            (["cat", f, "Docs"], "Docs", "is a storage, not a stream"),
            (["ls", f, "Docs/Nope"], "Docs/Nope", "could not be found"),
            (["rm", f, "Docs"], "Docs", "is a storage"),
            (["mv", f, "Big", "empty"], "already exists"),
            (["mkdir", f, "Docs"], "Docs", "already exists"),
            (["put", f, "Docs", "-"], "Docs", "is a storage, not a stream"),
            (["cat", f, "Big/x"], "is a stream, not a storage"),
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

    def test_messages_quote_names_as_given(self):
        f = self.sample()
        cases = [
            (["cat", f, "nothere"], 1, f"stgtool: {f}: 'nothere' could not be found."),
            (["cat", f, "/docs/NOPE/"], 1, f"stgtool: {f}: '/docs/NOPE/' could not be found."),
            (["cat", f, "docs"], 1, f"stgtool: {f}: 'docs' is a storage, not a stream"),
            (["mv", f, "Big", "empty"], 1, f"stgtool: {f}: 'empty' already exists."),
            (["put", f, "a:b"], 2,
             "stgtool: 'a:b' holds ':', which a new name may not (see 'stgtool put --help')"),
            (["ls", f, "y" * 32], 2,
             f"stgtool: name '{'y' * 32}' is longer than 31 characters (see 'stgtool ls --help')"),
        ]
        for args, code, line in cases:
            with self.subTest(args=args):
                got, _, err = run(*args, stdin=b"")
                self.assertEqual((got, err), (code, line + "\n"))

    def test_control_characters_in_names_stay_in_one_line(self):
        # A line feed in a name would split the message, an escape would reprogram the
        # terminal: such names are written as a shell reads them back, others as given.
        f = self.sample()
        odd = self.path("a\nb\x1b[2J.cfb")
        shown = "'" + self.path("a") + "'$'\\n''b'$'\\033''[2J.cfb'"
        folder = self.path("in")
        os.mkdir(folder)
        long_name = "x" * 40 + "\x1b]0;title\x07'"
        self.write(os.path.join("in", long_name), b"data")
        cases = [
            (["ls", odd], 1, f"stgtool: {shown}: The file could not be found."),
            (["cat", f, "x\x1b[2Jy"], 1, f"stgtool: {f}: 'x'$'\\033''[2Jy' could not be found."),
            (["ls", "--\x1b[2J", f], 2,
             "stgtool: unknown option '--'$'\\033''[2J' (see 'stgtool ls --help')"),
            (["import", self.path("new.cfb"), folder], 1,
             "stgtool: '" + os.path.join(folder, "x" * 40) + "'$'\\033'']0;title'$'\\007'\\': "
             "the element name is longer than 31 characters; nothing was imported"),
        ]
        for args, code, line in cases:
            with self.subTest(args=args):
                got, _, err = run(*args, stdin=b"")
                self.assertEqual((got, err), (code, line + "\n"))

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full here")
    def test_output_that_cannot_be_written_is_a_failure(self):
        f = self.sample()
        for args in (["ls", f], ["ls", "-l", f], ["tree", f], ["tree", "--json", "--sha256", f],
                     ["info", f], ["check", f], ["cat", f, "Big"], ["clsid", f, "/"],
                     ["--help"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                code, _, err = run(*args, stdout=full)
                self.assertEqual(code, 1, err)
                self.assertEqual(err.splitlines(), ["stgtool: cannot write standard output: "
                                                    "No space left on device"])

    def test_failed_commands_change_nothing(self):
        f = self.sample()
        before = content(f)
        for args, code in ((["rm", f, "Docs"], 1), (["mv", f, "Big", "EMPTY"], 1),
                           (["put", f, "Big", self.dir], 1), (["mkdir", f, "Big"], 1),
                           (["put", "-p", f, "New/Deeper/a:b"], 2),
                           (["mkdir", "-p", f, "Docs/New/x!/y"], 2)):
            with self.subTest(args=args):
                self.assertEqual(run(*args, stdin=b"")[0], code)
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

    def test_cat_and_digests_give_exact_bytes(self):
        import hashlib
        f = self.sample()
        # Sizes around the mini-stream cutoff, sector boundaries, the digest's padding (55,
        # 56, 119, 120) and the copy buffer (1 MiB).
        sizes = (0, 1, 55, 56, 63, 64, 119, 120, 511, 512, 4095, 4096, 4097, 70000, 1048577)
        sent = {}
        for size in sizes:
            sent[f"S{size}"] = os.urandom(size)
            ok("put", f, f"S{size}", stdin=sent[f"S{size}"])
            with self.subTest(size=size):
                self.assertEqual(ok("cat", f, f"S{size}"), sent[f"S{size}"])
        digests = {e["path"][0]: e["sha256"] for e in tree_json(f)["elements"]
                   if e["path"] and e["path"][0] in sent}
        self.assertEqual(digests, {name: hashlib.sha256(data).hexdigest()
                                   for name, data in sent.items()})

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


def installed_locales():
    try:
        out = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout
    except OSError:
        return set()
    return {line.strip().lower().replace("utf8", "utf-8") for line in out.splitlines()}


# (what, name, the same name as another caller may write it). Python strings hold UTF-16
# names here: a character above U+FFFF is its surrogate pair, as in the file.
NAME_TABLE = [
    ("ASCII", "Report", "rEPORT"),
    ("Latin-1", "Caf\u00e9 cr\u00e8me", "CAF\u00c9 CR\u00c8ME"),
    ("Greek, 31 letters", "\u03b1\u03b2\u03b3" * 10 + "\u03c2", "\u0391\u0392\u0393" * 10 + "\u03a3"),
    ("Cyrillic", "\u0429\u0443\u043a\u0430", "\u0449\u0423\u041a\u0410"),
    ("Vietnamese", "Vi\u1ec7t \u1ea1", "VI\u1ec6T \u1ea0"),
    ("Armenian", "\u0540\u0561\u0575", "\u0570\u0531\u0545"),
    ("full-width", "\uff41\uff42\uff43", "\uff21\uff22\uff23"),
    ("Turkish dotless and dotted i", "\u0131i\u0130", "II\u0130"),
    ("an i the Turkish locale uppercases otherwise", "Pictures", "PICTURES"),
    ("CJK, 11 characters", "\u6587" * 11, "\u6587" * 11),
    ("CJK, 31 characters", "\u5b57" * 31, "\u5b57" * 31),
    ("a surrogate pair", "grin \ud83d\ude00", "GRIN \ud83d\ude00"),
    ("a lone surrogate", "x\ud800", "X\ud800"),
    ("control characters", "\x05SummaryInformation", "\x05SUMMARYINFORMATION"),
    ("!, from other writers", "Name #1!", "NAME #1!"),
    (":, from other writers", "c:d", "C:D"),
    ("/, from other writers", "a/b", "A/B"),
    ("\\, from other writers", "e\\f", "E\\F"),
]


class Locales(Base):
    """The table of names through every command, under each locale a user may run."""

    def run_table(self, env):
        f = self.path("names.cfb")
        ok("new", "--force", f)
        for what, name, other in NAME_TABLE:
            with self.subTest(what=what):
                data = what.encode()
                reserved = [c for c in name if c in "!:/\\"]
                if reserved:
                    # Never made anew by hand; made as another writer made it.
                    self.assertFails(["put", f, escaped(name)], 2,
                                     f"holds '{reserved[0]}', which a new name may not")
                    ok("put", f, escaped(name.replace(reserved[0], "X")), stdin=data, env=env)
                    patch_entry(f, name.replace(reserved[0], "X"), new_name=name)
                else:
                    ok("put", f, escaped(name), stdin=data, env=env)
                self.assertEqual(ok("cat", f, escaped(other), env=env), data)
                ok("put", f, escaped(other), stdin=data + b"!", env=env)  # replaced, same name
        listed = ok("ls", f, env=env).decode("utf-8").splitlines()
        self.assertEqual(sorted(listed), sorted(escaped(n) for _, n, _ in NAME_TABLE))
        names = {"".join(e["path"]) for e in tree_json(f)["elements"][1:]}
        self.assertEqual(names, {utf16(n) for _, n, _ in NAME_TABLE})

        before = tree_json(f)["elements"]
        out = self.path("out")
        ok("export", "--force", f, out, env=env)
        copy = self.path("copy.cfb")
        if os.path.exists(copy):
            os.remove(copy)
        ok("import", copy, out, env=env)
        self.assertEqual(tree_json(copy)["elements"], before)
        ok("compact", copy, env=env)
        self.assertEqual(tree_json(copy)["elements"], before)

        for what, name, other in NAME_TABLE:
            with self.subTest(what=what):
                ok("mv", f, escaped(other), "Renamed", env=env)
                self.assertEqual(ok("cat", f, "RENAMED", env=env), what.encode() + b"!")
                if not any(c in name for c in "!:/\\"):
                    ok("mv", f, "renamed", escaped(name), env=env)
                    ok("rm", f, escaped(other), env=env)
                else:
                    ok("rm", f, "Renamed", env=env)
        self.assertEqual(ok("ls", f, env=env), b"")

    def test_names_in_each_locale(self):
        have = installed_locales()
        for locale in ("C", "C.UTF-8", "en_US.UTF-8", "tr_TR.UTF-8"):
            if locale != "C" and locale.lower() not in have:
                print(f"skipped: the {locale} locale is not installed (./dev test makes it)")
                continue
            with self.subTest(locale=locale):
                self.run_table({"LC_ALL": locale, "LANG": locale})

    def test_system_messages_follow_the_language_asked(self):
        # Under C.UTF-8 stgtool need not load the locale, but LANGUAGE still translates the
        # system's messages there (not under C), and a locale named by LC_MESSAGES alone
        # still counts.
        if not os.path.exists("/usr/share/locale/de/LC_MESSAGES/libc.mo"):
            self.skipTest("the C library's German messages are not installed")
        f = self.sample()
        missing = self.path("missing-source")
        german, english = "Datei oder Verzeichnis nicht gefunden", "No such file or directory"
        cases = [
            ({"LANG": "C.UTF-8", "LANGUAGE": "de"}, german),
            ({"LC_ALL": "C", "LANGUAGE": "de"}, english),
            ({"LANG": "C.UTF-8"}, english),
        ]
        if "de_de.utf-8" in installed_locales():
            cases.append(({"LANG": "C.UTF-8", "LC_MESSAGES": "de_DE.UTF-8"}, german))
        for env, message in cases:
            with self.subTest(env=env):
                env = {"LC_ALL": "", "LC_MESSAGES": "", "LANGUAGE": "", **env}
                code, _, err = run("put", f, "Big", missing, env=env)
                self.assertEqual(code, 1)
                self.assertIn(message, err)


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

    def test_put_over_a_stream_writes_what_differs(self):
        # put compares the start the new content shares with the old and writes from the
        # first difference; each row must still leave exactly the new content.
        f = self.sample()
        mib = 1 << 20
        old = os.urandom(2 * mib + 300)
        changed = bytearray(old)
        changed[mib + 7] ^= 0xFF
        holed = self.path("holed.bin")
        with open(holed, "wb") as h:  # the old start, then a hole over old bytes
            h.write(old[:4096])
            h.truncate(len(old))
        rows = [
            ("one byte longer", old + b"+"),
            ("the same", old),
            ("shorter", old[: mib + 5]),
            ("a byte changed in the second megabyte", bytes(changed)),
            ("longer by a megabyte of zeros", old + bytes(mib)),
            ("empty", b""),
            ("small, into the mini stream", old[:100]),
            ("a sparse source", read(holed)),
        ]
        for what, new in rows:
            for how in ("file", "pipe"):
                with self.subTest(case=what, source=how):
                    ok("put", f, "Big", self.write("old.bin", old))
                    if what == "a sparse source" and how == "file":
                        ok("put", f, "Big", holed)
                    elif how == "file":
                        ok("put", f, "Big", self.write("new.bin", new))
                    else:
                        ok("put", f, "Big", stdin=new)
                    self.assertEqual(ok("cat", f, "Big"), new)
                    self.assertEqual(ok("check", f).decode().splitlines()[-1],
                                     "0 faults, 0 warnings")

    def test_put_that_fails_keeps_the_old_content(self):
        f = self.sample()
        old = ok("cat", f, "Big")
        # A folder opens but cannot be read: the copy fails part-way.
        self.assertEqual(run("put", f, "Big", self.dir)[0], 1)
        self.assertEqual(ok("cat", f, "Big"), old)
        self.assertEqual(ok("ls", f).decode().split(), ["Big", "Docs", "Empty"])

    def test_put_replacing_a_stream_keeps_its_class_state_bits_and_creation_time(self):
        f = self.sample()
        patch_entry(f, "Small", clsid=bytes(range(16)), state_bits=0x50001, ctime=1234567)
        before = element(f, "Docs", "Small")
        ok("put", f, "docs/SMALL", stdin=b"new content")
        after = element(f, "Docs", "Small")
        self.assertEqual(ok("cat", f, "Docs/Small"), b"new content")
        for key in ("clsid", "state_bits", "ctime"):
            self.assertEqual(after[key], before[key], key)
        self.assertNotEqual(after["sha256"], before["sha256"])

    def test_clsid_shows_and_sets_the_class_of_any_element(self):
        f = self.sample()
        word = "00020906-0000-0000-C000-000000000046"
        self.assertEqual(ok("clsid", f, "/").decode(), "00000000-0000-0000-0000-000000000000\n")
        for path in ("/", "Docs", "docs/small", "Empty"):
            with self.subTest(path=path):
                ok("clsid", f, path, "{" + word.lower() + "}")
                self.assertEqual(ok("clsid", f, path).decode(), word + "\n")
        self.assertEqual(element(f, "Docs", "Small")["clsid"], word)
        self.assertEqual(tree_json(f)["elements"][0]["clsid"], word)
        self.assertEqual(run("clsid", f, "Nope", word)[0], 1)
        self.assertEqual(ok("check", f).decode().splitlines()[-1], "0 faults, 0 warnings")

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

    def test_a_damaged_stream_can_be_destroyed_or_replaced(self):
        f = self.sample()
        # Big's chain starts past the end; it has facts of its own to keep.
        patch_entry(f, "Big", start=0x7FFFFF, clsid=bytes(range(16)), state_bits=0x70001,
                    ctime=1234567)
        damaged = self.path("damaged.cfb")
        shutil.copy(f, damaged)
        self.assertFails(["cat", f, "Big"], 1, "Big", "damaged")
        ok("rm", f, "Big")
        ok("put", f, "Big", stdin=b"new")
        self.assertEqual(ok("cat", f, "Big"), b"new")
        self.assertEqual(ok("cat", f, "Docs/Small"), b"small content")
        self.assertEqual(ok("tree", f).decode(),
                         "/\n  Big\n  Docs/\n    Deep/\n      Deeper/\n    Small\n  Empty\n")
        # put replaces it in one change: a new stream under the name as stored (asked in
        # another case), with its class, state bits and creation time.
        f = damaged
        before = {tuple(e["path"]): e for e in tree_json(f, sha=False)["elements"]}
        ok("put", f, "BIG", stdin=b"replaced")
        self.assertEqual(ok("cat", f, "Big"), b"replaced")
        after = {tuple(e["path"]): e for e in tree_json(f, sha=False)["elements"]}
        self.assertEqual(after.keys(), before.keys())
        big = after[("Big",)]
        self.assertEqual((big["clsid"], big["state_bits"], big["ctime"], big["size"]),
                         (before[("Big",)]["clsid"], 0x70001, 1234567, 8))
        for key in before:
            if key not in [(), ("Big",)]:
                self.assertEqual(after[key], before[key], key)
        self.assertEqual(ok("cat", f, "Docs/Small"), b"small content")
        self.assertIn("0 faults", ok("check", f).decode())

    def test_a_stream_whose_last_sector_the_fat_calls_free_keeps_it(self):
        # Big's last sector moved to the end of the file, its FAT entry FREESECT where
        # ENDOFCHAIN belongs: Big still reads whole, and changes elsewhere (which take free
        # sectors and cut free ones off the end) must leave it so.
        f = self.sample()
        big = ok("cat", f, "Big")
        with open(f, "r+b") as g:
            data = bytearray(g.read())
            fat_at = [int.from_bytes(data[0x4C + 4 * k:0x50 + 4 * k], "little")
                      for k in range(int.from_bytes(data[0x2C:0x30], "little"))]

            def entry(s):
                return (fat_at[s // 128] + 1) * 512 + 4 * (s % 128)

            def link(s):
                return int.from_bytes(data[entry(s):entry(s) + 4], "little")

            chain = [int.from_bytes(data[find_entry(data, "Big") + 0x74:][:4], "little")]
            while link(chain[-1]) <= 0xFFFFFFFA:
                chain.append(link(chain[-1]))
            moved = len(data) // 512 - 1
            self.assertLess(moved, 128 * len(fat_at))
            data += data[(chain[-1] + 1) * 512:(chain[-1] + 2) * 512]
            data[entry(chain[-2]):entry(chain[-2]) + 4] = moved.to_bytes(4, "little")
            for s in (chain[-1], moved):
                data[entry(s):entry(s) + 4] = (0xFFFFFFFF).to_bytes(4, "little")
            g.seek(0)
            g.write(data)
        self.assertEqual(ok("cat", f, "Big"), big)
        for change in (["mv", f, "Docs/Small", "Renamed"], ["put", f, "New"], ["rm", f, "Empty"],
                       ["compact", f]):
            with self.subTest(change=change[0]):
                ok(*change, stdin=os.urandom(6000))
                self.assertEqual(ok("cat", f, "Big"), big)
        self.assertEqual(ok("cat", f, "Docs/Renamed"), b"small content")

    def test_a_damaged_stream_with_an_odd_name_is_replaced_in_each_locale(self):
        # (stored name, the name put is given): Greek and CJK asked in another case, a name
        # another program wrote with '!' (no new name may hold it).
        names = [("σίγμα", "ΣΊΓΜΑ"), ("数据流", "数据流"), ("B!ng", "b!NG")]
        have = installed_locales()
        for locale in ("C", "en_US.UTF-8"):
            if locale != "C" and locale.lower() not in have:
                print(f"skipped: the {locale} locale is not installed (./dev test makes it)")
                continue
            env = {"LC_ALL": locale}
            for k, (stored, given) in enumerate(names):
                with self.subTest(locale=locale, name=stored):
                    f = self.path(f"{locale}-{k}.cfb")
                    ok("new", f)
                    ok("put", f, stored.replace("!", "x"), stdin=b"old" * 2000, env=env)
                    patch_entry(f, stored.replace("!", "x"), new_name=stored, start=0x7FFFFF)
                    ok("put", f, given, stdin=b"new", env=env)
                    self.assertEqual(ok("cat", f, stored, env=env), b"new")
                    self.assertIn(stored, ok("ls", f, env=env).decode().splitlines())
                    self.assertIn("0 faults", ok("check", f).decode())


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
        """Every folder and file below `root` with its content, the metadata file left out."""
        out = {}
        for folder, dirs, files in os.walk(root):
            rel = os.path.relpath(folder, root)
            for d in dirs:
                out[os.path.normpath(os.path.join(rel, d))] = None
            for name in files:
                with open(os.path.join(folder, name), "rb") as h:
                    out[os.path.normpath(os.path.join(rel, name))] = h.read()
        out.pop(METADATA, None)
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
        p = run_on_a_full_disk("import", f, src)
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
                         sorted(["Big", "Docs", "Empty", "\\x2E", "\\x2E\\x2E", METADATA]))
        self.assertEqual(read(os.path.join(out, "Docs", "\\x2E\\x2E")), b"inner dots")
        self.assertEqual(sorted(os.listdir(self.dir)), ["out", "sample.cfb"])

        # A folder holding links is replaced only with --force, and the links go, never
        # followed.
        target = self.write("victim", b"untouched")
        out2 = self.path("out2")
        os.makedirs(out2)
        os.symlink(target, os.path.join(out2, "Big"))
        os.symlink(self.dir, os.path.join(out2, "Docs"))
        self.assertFails(["export", f, out2], 1, "exists and is not empty (use --force")
        self.assertTrue(os.path.islink(os.path.join(out2, "Big")))
        ok("export", "--force", f, out2)
        self.assertEqual(read(target), b"untouched")
        self.assertEqual(sorted(os.listdir(self.dir)), ["out", "out2", "sample.cfb", "victim"])
        self.assertEqual(self.listing(out2), self.listing(out))

        # Only a folder is ever replaced: not a file, not a link to a folder.
        link = self.path("link")
        os.symlink(out, link)
        for where in (target, link):
            for force in ([], ["--force"]):
                with self.subTest(where=where, force=force):
                    self.assertFails(["export", *force, f, where], 1, "exists and is not a folder")
        self.assertEqual(read(target), b"untouched")
        self.assertTrue(os.path.islink(link))

    def test_export_into_an_empty_folder(self):
        f = self.sample()
        out = self.path("out")
        os.makedirs(out)
        ok("export", f, out + "/")
        self.assertIn("Big", os.listdir(out))

    def test_export_on_a_full_disk_stops_at_once_and_leaves_nothing(self):
        f = self.sample()
        ok("put", f, "Huge", stdin=os.urandom(300000))
        out = self.path("out")
        p = run_on_a_full_disk("export", f, out)
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = p.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^stgtool: .*out/Huge: File too large$")
        self.assertEqual(sorted(os.listdir(self.dir)), ["sample.cfb"])
        ok("export", f, out)  # nothing in the way of a second run
        self.assertEqual(len(read(os.path.join(out, "Huge"))), 300000)

    def test_export_then_import_loses_nothing(self):
        f = self.sample()
        # Names that need escapes or that only files by other writers hold, and facts that
        # files on disk cannot keep: classes, state bits and times of storages, streams and
        # the root.
        for text, other_writers in (("\\x05SummaryInformation", None), ("a\\x2Fb", "aXb"),
                                    ("c\\x5Cd", "cXd"), ("e:f", "eXf"), ("Name #1!", "Name #1X"),
                                    (".stgtool-metadata", None), ("\\uD800x", None)):
            ok("put", f, other_writers or text, stdin=text.encode())
            if other_writers:
                patch_entry(f, other_writers, new_name=parse_escapes(text))
        patch_entry(f, "Docs", clsid=bytes(range(16)), state_bits=0x1234)
        patch_entry(f, "Small", clsid=bytes(range(1, 17)), state_bits=7, ctime=5)
        ok("clsid", f, "/", "00020906-0000-0000-C000-000000000046")
        before = tree_json(f)["elements"]
        out = self.path("out")
        ok("export", f, out)
        self.assertIn("\\x2Estgtool-metadata", os.listdir(out))
        copy = self.path("copy.cfb")
        ok("import", copy, out)
        self.assertEqual(tree_json(copy)["elements"], before)
        # Warnings only: the names other writers use.
        self.assertRegex(ok("check", copy).decode().splitlines()[-1], "^0 faults, ")
        # Into an existing file the facts come along too.
        ok("new", "--force", copy)
        ok("import", copy, out)
        self.assertEqual(tree_json(copy)["elements"], before)

    def test_import_refuses_what_would_stop_it_half_way_before_writing(self):
        f = self.sample()
        before = content(f)
        cases = [
            ({"abc": b"1", "ABC": b"2"}, ["src/ABC", "src/abc"]),
            ({"\u00e9": b"1", "\u00c9": b"2"}, ["src/\u00c9", "src/\u00e9"]),
            ({"Dir/x": b"1", "dir/y": b"2"}, ["src/Dir", "src/dir"]),
            ({"A": b"1", "\\x41": b"2"}, ["src/A", "src/\\x41"]),
            ({"Deep/\u1ea1": b"1", "Deep/\u1ea0": b"2"}, ["src/Deep/\u1ea0", "src/Deep/\u1ea1"]),
            ({"ok": b"1", "x:y": b"2"}, ["src/x:y", "holds ':', which a new name may not"]),
            ({"Sub/back\\x5Cslash": b"1"}, ["src/Sub/back\\x5Cslash", "holds '\\'"]),
            ({"z" * 32: b"1"}, ["is longer than 31 characters"]),
        ]
        clashes = [  # with the kinds in the file
            ({"Big/inner": b"1"}, ["src/Big: a folder, but 'Big' in", "is a stream"]),
            ({"Docs": b"1"}, ["src/Docs: a file, but 'Docs' in", "is a storage"]),
        ]
        for files, parts in cases + clashes:
            with self.subTest(files=files):
                shutil.rmtree(self.path("src"), ignore_errors=True)
                for rel, data in files.items():
                    self.write("src/" + rel, data)
                err = self.assertFails(["import", f, self.path("src")], 1, *parts,
                                       "nothing was imported")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertEqual(content(f), before)
                new = self.path("new.cfb")
                if (files, parts) in cases:
                    self.assertEqual(run("import", new, self.path("src"))[0], 1)
                    self.assertFalse(os.path.exists(new))

    def test_import_takes_reserved_characters_only_from_metadata(self):
        src = self.make_tree()
        self.write("src/c:d", b"by hand")
        f = self.path("f.cfb")
        self.assertFails(["import", f, src], 1, "holds ':'")
        self.write("src/" + METADATA, b"stgtool metadata 1\n"
                   b"c:d\tstream\t00000000-0000-0000-0000-000000000000\t0x00000002\t0\t0\n")
        ok("import", f, src)
        self.assertEqual(ok("cat", f, "C:D"), b"by hand")
        self.assertEqual(element(f, "c:d")["state_bits"], 2)
        self.write("src/" + METADATA, b"stgtool metadata 1\nnonsense\n")
        self.assertFails(["import", f, src], 1, METADATA, "line 2", "nothing was imported")


class Compact(Base):
    def test_compact_keeps_everything_and_frees_space(self):
        f = self.sample()
        for k in range(20):
            ok("put", f, f"Junk{k}", stdin=os.urandom(6000))
        patch_entry(f, "Docs", clsid=bytes(range(16)), state_bits=7)
        patch_entry(f, "Small", clsid=bytes(range(1, 17)), state_bits=0x8001, ctime=99)
        patch_entry(f, "Big", state_bits=3)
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


class RealFiles(Base):
    """Files that other programs made (tests/fixtures) come back whole: through export and
    import, through compact, and for installer packages as msitools reads them."""

    MSIINFO = shutil.which("msiinfo")

    @staticmethod
    def elements(path):
        return sorted(tree_json(path)["elements"], key=lambda e: e["path"])

    def test_export_import_and_compact_keep_every_file_whole(self):
        for name in fixtures.names():
            with self.subTest(fixture=name):
                original = self.path(name)
                shutil.copyfile(fixtures.path(name), original)
                before = self.elements(original)
                out = self.path(name + ".folder")
                ok("export", original, out)
                copy = self.path("copy-" + name)
                ok("import", copy, out)
                self.assertEqual(self.elements(copy), before)
                self.assertEqual(run("check", copy)[0], 0)
                ok("compact", original)
                self.assertEqual(self.elements(original), before)
                if name.endswith(".msi") and self.MSIINFO:
                    for what in ("suminfo", "streams", "tables", "export"):
                        for path in (copy, original):
                            self.assertEqual(fixtures.run_msiinfo(self.MSIINFO, path, what),
                                             fixtures.msiinfo(name, what), (path, what))

    def test_names_other_writers_use_are_reached_and_kept(self):
        f = self.path("poi-names.ole")
        shutil.copyfile(fixtures.path("poi-names.ole"), f)
        before = element(f, "c:d")
        self.assertEqual(ok("cat", f, "C:D"), ok("cat", f, "c:d"))
        ok("put", f, "C:D", stdin=b"replaced")
        after = element(f, "c:d")
        self.assertEqual(ok("cat", f, "c:d"), b"replaced")
        for key in ("clsid", "state_bits", "ctime"):
            self.assertEqual(after[key], before[key], key)
        self.assertFails(["put", f, "e:f"], 2, "holds ':'")
        ok("mv", f, "Storage: one!/inner!stream", "inner")
        self.assertIn("inner", ok("ls", f, "Storage: one!").decode().split("\n"))
        ok("rm", "-r", f, "Storage: one!")
        self.assertRegex(ok("check", f).decode().splitlines()[-1], "^0 faults")


if __name__ == "__main__":
    stgtool_program.STG = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
