#!/usr/bin/env python3
"""Every changing `stgtool` command as a whole, run as a user runs it, on files other programs
made: stopped by a signal, a kill, a full disk, a source that cannot be read or a refusal, it
leaves the file as it was (the same `tree --json --sha256`, times included) and, unless killed,
no larger; beside another writer it waits or says so; compact holds other writers off and
keeps everything of the file; progress shows on a terminal only.

Usage: stgtool_change_test.py PATH_TO_STG GROUP [unittest arguments]
"""
import json
import os
import pty
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(HERE), "fixtures")]
import fixtures  # noqa: E402
import stgtool_program  # noqa: E402
from stgtool_program import escaped, ok, patch_entry, run  # noqa: E402

# Files other programs made, and a stream of each that a put replaces.
REAL_FILES = [
    ("libreoffice-writer.doc", "WordDocument"),
    ("libreoffice-calc.xls", "Workbook"),
    ("libreoffice-impress.ppt", "PowerPoint Document"),
    ("poi-names.ole", "Big stream!"),
    ("poi-version4.ole", "Storage/big"),
    ("gsf-metadata.ole", "Pictures/Picture \u00e9\u00e9n"),
    ("wixl-package.msi", "\\x05SummaryInformation"),
]


def tree(path):
    """Everything the file holds: names, kinds, sizes, classes, state bits, times, and the
    SHA-256 of every stream."""
    return json.loads(ok("tree", "--json", "--sha256", path))


def info(path):
    return dict(line.split(": ", 1) for line in ok("info", path).decode().splitlines())


def faults(path):
    code, out, err = run("check", path)
    return [line for line in out.decode().splitlines() if line.startswith("fault")] + (
        [err] if code != 0 else [])


def wait_until(condition, what, timeout=60):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.002)


def start(*args, stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=None):
    return subprocess.Popen([stgtool_program.STG, *args], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=stderr, preexec_fn=preexec_fn)


def finish(p):
    """Waits for a started command; (exit status, stderr text)."""
    out, err = p.communicate(timeout=300)
    err = (err or b"").decode("utf-8", "replace")
    assert "Sanitizer" not in err and "runtime error" not in err, err
    return p.returncode, err


def blocked_put(f, path, *options):
    """A put into `f` that has taken the file, written part of its data and now waits on a
    pipe that stalls. The caller ends it (more data, the pipe's end, a signal)."""
    size = os.path.getsize(f)
    p = start("put", *options, f, path)
    p.stdin.write(os.urandom(3 << 20))
    p.stdin.flush()
    wait_until(lambda: os.path.getsize(f) > size, "the put wrote into the file")
    return p


def limited_to(size):
    """For preexec_fn: no file may grow past `size` bytes, as on a disk that is full."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


class Base(stgtool_program.FolderTest):
    def copy(self, name):
        f = self.path(name)
        shutil.copyfile(fixtures.path(name), f)
        return f

    def assertUnchanged(self, f, before, size, larger_allowed=False):
        self.assertEqual(tree(f), before)
        if not larger_allowed:
            self.assertLessEqual(os.path.getsize(f), size)
        self.assertEqual(faults(f), [])


class Stops(Base):
    """Each way a change can stop, against each real file: the file as it was, no larger."""

    def cases(self, f, stream):
        """(what, how to run it, the exit it must end with, text in its message). `how`
        returns the finished command's (exit status, stderr)."""
        big = self.write("big.bin", os.urandom(1 << 20))
        folder = self.path("folder")
        self.write("folder/New/inner", os.urandom(300000))
        self.write("folder/Other", b"small")

        def signalled(sig, *args):
            def how():
                p = blocked_put(f, *args)
                p.send_signal(sig)
                return finish(p)
            return how

        def with_limit(*args):
            # Room for nothing: the disk is full at the file's end.
            return lambda: finish(start(*args, stdin=subprocess.DEVNULL,
                                        preexec_fn=limited_to(os.path.getsize(f))))

        def plain(*args):
            return lambda: finish(start(*args, stdin=subprocess.DEVNULL))

        sparse = self.path("huge.bin")
        with open(sparse, "wb") as h:
            h.truncate(2200 << 20)  # past what a version-3 file holds; no disk used
        version = tree(f)["version"]
        stopped = "nothing was changed"
        rows = [
            ("SIGINT replacing a stream", signalled(signal.SIGINT, stream), -signal.SIGINT,
             "stopped by SIGINT; " + stopped),
            ("SIGTERM making storages and a stream",
             signalled(signal.SIGTERM, "New/Deeper/S", "-p"), -signal.SIGTERM,
             "stopped by SIGTERM; " + stopped),
            ("SIGHUP", signalled(signal.SIGHUP, "S"), -signal.SIGHUP, "stopped by SIGHUP"),
            ("full disk, put", with_limit("put", f, stream, big), 1, "not enough space"),
            ("full disk, import", with_limit("import", f, folder), 1, "not enough space"),
            ("full disk, put -p", with_limit("put", "-p", f, "A/B/C", big), 1,
             "not enough space"),
            ("unreadable source after -p made storages", plain("put", "-p", f, "X/Y/Z", self.dir),
             1, "Is a directory; " + stopped),
            ("a name no new element may have, found inside the folder",
             lambda: (self.write("folder/New/a:b", b"1"), plain("import", f, folder)())[1], 1,
             "nothing was imported"),
        ]
        if version == 3:
            rows += [
                ("a stream too large for the version, put", plain("put", f, "Huge", sparse), 1,
                 "a version-3 file cannot grow past 2 GiB; " + stopped),
                ("too large for the version, import",
                 lambda: (os.rename(sparse, self.path("folder/huge")),
                          plain("import", f, folder)())[1], 1,
                 "cannot grow past 2 GiB; nothing was imported"),
            ]
        return rows

    def test_every_stop_leaves_the_file_as_it_was(self):
        for name, stream in REAL_FILES:
            for row in range(len(self.cases(self.copy(name), stream))):
                for leftover in ("folder", "big.bin", "huge.bin"):
                    shutil.rmtree(self.path(leftover), ignore_errors=True)
                    if os.path.isfile(self.path(leftover)):
                        os.remove(self.path(leftover))
                f = self.copy(name)
                what, how, code, message = self.cases(f, stream)[row]
                with self.subTest(file=name, case=what):
                    before, size = tree(f), os.path.getsize(f)
                    started = time.monotonic()
                    got, err = how()
                    self.assertEqual(got, code, err)
                    self.assertIn(message, err.lower() if message.islower() else err)
                    self.assertUnchanged(f, before, size)
                    if "too large" in what:  # refused before anything was written
                        self.assertLess(time.monotonic() - started, 30)

    def test_a_stopped_replacement_of_a_damaged_stream_keeps_it(self):
        # put over a stream whose chain is damaged destroys it and writes a new one in one
        # change: stopped or killed half-way, the damaged stream is there as it was.
        for sig in (signal.SIGKILL, signal.SIGINT):
            with self.subTest(signal=sig.name):
                f = self.copy("libreoffice-calc.xls")
                patch_entry(f, "Workbook", start=0x7FFFFF)  # its chain starts past the end
                before, found = json.loads(ok("tree", "--json", f)), faults(f)
                p = blocked_put(f, "Workbook")
                p.send_signal(sig)
                code, err = finish(p)
                self.assertEqual(code, -sig, err)
                self.assertEqual(json.loads(ok("tree", "--json", f)), before)
                self.assertEqual(faults(f), found)
                self.assertIn("damaged", run("cat", f, "Workbook")[2])

    def test_a_change_that_ends_well_after_all(self):
        # The same blocked put, given the rest of its data, commits the whole stream.
        f = self.copy("libreoffice-calc.xls")
        p = blocked_put(f, "Workbook")
        p.stdin.write(b"end")
        self.assertEqual(finish(p)[0], 0)
        self.assertEqual(len(ok("cat", f, "Workbook")), (3 << 20) + 3)
        self.assertEqual(faults(f), [])


class Kills(Base):
    """kill -9 (and the held signals) at 10 to 90 % of an import's bytes into a real file,
    and at random moments of a run of random changes."""

    def test_kill_at_any_point_of_an_import(self):
        folder = self.path("folder")
        parts = 6
        data = [os.urandom(8 << 20) for _ in range(parts)]
        for k in range(parts):
            self.write(f"folder/Part{k}/data", data[k])
        total = parts * (8 << 20)
        for sig in (signal.SIGKILL, signal.SIGINT, signal.SIGTERM):
            for percent in (10, 30, 50, 70, 90):
                with self.subTest(signal=sig.name, percent=percent):
                    f = self.copy("libreoffice-writer.doc")
                    before, size = tree(f), os.path.getsize(f)
                    p = start("import", f, folder, stdin=subprocess.DEVNULL)
                    wait_until(lambda: os.path.getsize(f) >= size + total * percent // 100
                               or p.poll() is not None, "the import wrote its share")
                    p.send_signal(sig)
                    code, err = finish(p)
                    if code == 0 and sig != signal.SIGKILL:
                        # A held signal that came during the commit (or after the end, on a
                        # fast machine) lets the import finish: then all of it is there.
                        for k in range(parts):
                            self.assertEqual(ok("cat", f, f"Part{k}/data"), data[k])
                        self.assertEqual(faults(f), [])
                        continue
                    self.assertEqual(code, -sig, err)
                    self.assertUnchanged(f, before, size, larger_allowed=sig == signal.SIGKILL)
                    # What a kill left past the end goes with the next change.
                    ok("mkdir", f, "Next")
                    self.assertLess(os.path.getsize(f), size + (64 << 10))
                    ok("rm", "-r", f, "Next")
                    self.assertEqual(faults(f), [])

    # Names a change may give: other scripts, a 31-character name, a character beyond
    # U+FFFF, a control character, two that differ only in case.
    NEW_NAMES = ["\u03a9\u03bc\u03ad\u03b3\u03b1", "\u6f22\u5b57", "with space", "x" * 31,
                 "\U0001F600", "\x05Props", "dup", "DUP2"]

    def random_change(self, rng, f, folder):
        """The arguments of a change of a random kind to a random element of `f`."""
        elements = [(e["path"], e["kind"]) for e in tree(f)["elements"] if e["path"]]
        storages = [p for p, kind in elements if kind == "storage"]
        streams = [p for p, kind in elements if kind == "stream"]

        def path(names):
            return "/".join(escaped(n) for n in names)

        def new(parent):
            return path(parent + [rng.choice(self.NEW_NAMES)])

        kind = rng.choice(["put", "put", "put", "mv", "rm", "rm -r", "mkdir", "clsid",
                           "compact", "import"])
        if kind == "put":
            source = self.write("source", os.urandom(rng.choice(
                [0, 10, 4095, 4096, 70000, 600000, 3 << 20])))
            if streams and rng.random() < 0.5:
                return ["put", f, path(rng.choice(streams)), source]
            return ["put", "-p", f, new(rng.choice(storages + [[]])), source]
        if kind == "mv" and elements:
            return ["mv", f, path(rng.choice(elements)[0]), escaped(rng.choice(self.NEW_NAMES))]
        if kind == "rm" and streams:
            return ["rm", f, path(rng.choice(streams))]
        if kind == "rm -r" and storages:
            return ["rm", "-r", f, path(rng.choice(storages))]
        if kind == "mkdir":
            return ["mkdir", "-p", f, new([rng.choice(self.NEW_NAMES)])]
        if kind == "clsid" and elements:
            return ["clsid", f, path(rng.choice(elements)[0]),
                    "{%08X-1234-5678-9ABC-DEF012345678}" % rng.getrandbits(32)]
        if kind == "import":
            shutil.rmtree(folder, ignore_errors=True)
            for k in range(rng.randint(1, 12)):
                self.write(f"folder/{'Sub/' if k % 2 else ''}n{k}",
                           os.urandom(rng.choice([5, 700, 5000, 100000])))
            return ["import", f, folder]
        return ["compact", f]

    def test_a_run_of_changes_each_killed_at_a_random_moment(self):
        """Changes of every kind, one after another on a real file, each killed at a random
        moment or left to finish: the file holds what it held before the change (times
        included) or what the same change makes when run whole on a copy, and check finds no
        fault, whatever the kills before it left in the file. A reader started beside each
        change sees one of the two, or says the file changed under it."""
        rng = random.Random(1912)
        f, reference = self.copy("poi-names.ole"), self.path("reference")

        def timeless(t):
            return {**t, "elements": [{k: v for k, v in e.items() if k not in ("ctime", "mtime")}
                                      for e in t["elements"]]}

        for step in range(40):
            args = self.random_change(rng, f, self.path("folder"))
            before = tree(f)
            shutil.copyfile(f, reference)
            code, _, _ = run(*[reference if a == f else a for a in args])
            after = timeless(tree(reference)) if code == 0 else None
            p = start(*args, stdin=subprocess.DEVNULL)
            # A second program reading the file meanwhile.
            reader = start("tree", "--json", "--sha256", f, stdin=subprocess.DEVNULL)
            if rng.random() < 0.75:
                time.sleep(rng.random() * rng.choice([0.002, 0.01, 0.05, 0.2]))
                p.send_signal(rng.choice([signal.SIGKILL, signal.SIGKILL, signal.SIGTERM,
                                          signal.SIGINT]))
            ended, err = finish(p)
            read, read_err = reader.communicate(timeout=300)
            read_err = read_err.decode("utf-8", "replace")
            now = tree(f)
            with self.subTest(step=step, change=args, exit=ended, message=err):
                if ended == 0 or now != before:
                    self.assertEqual(timeless(now), after)
                self.assertEqual(faults(f), [])
                # It saw one of the two, or was told that a writer changed the file under it.
                self.assertNotIn("Sanitizer", read_err)
                if reader.returncode == 0:
                    self.assertIn(timeless(json.loads(read)), [timeless(before), after])
                else:
                    self.assertEqual((reader.returncode, "in use" in read_err), (1, True), read_err)


class Writers(Base):
    """Readers beside a writer, a second writer, and compact beside a put."""

    def test_readers_beside_a_blocked_put_and_a_second_writer(self):
        f = self.copy("libreoffice-calc.xls")
        before = tree(f)
        old = ok("cat", f, "Workbook")
        p = blocked_put(f, "Workbook")
        # Readers see the committed state, whole.
        self.assertEqual(ok("cat", f, "Workbook"), old)
        self.assertEqual(tree(f), before)
        self.assertEqual(faults(f), [])
        out = self.path("out")
        ok("export", f, out)
        self.assertEqual(len(os.listdir(out)), len(ok("ls", f).split()) + 1)  # and metadata
        # Writers are told at once, or wait.
        for args in (["compact", f], ["mkdir", f, "D"], ["put", f, "S"], ["rm", f, "Workbook"],
                     ["import", f, out], ["clsid", f, "/", "00020906-0000-0000-C000-000000000046"]):
            with self.subTest(args=args):
                started = time.monotonic()
                code, _, err = run(*args, stdin=b"")
                self.assertEqual(code, 1)
                self.assertRegex(err, r"^stgtool: .*: the file is in use by another program that "
                                 r"changes it \(use --wait SECONDS to wait for it\)\n$")
                self.assertLess(time.monotonic() - started, 10)
        code, _, err = run("mkdir", "--wait", "0.3", f, "D")
        self.assertEqual(err, f"stgtool: {f}: the file was still in use by another program after "
                              "0.3 seconds\n")
        waiting = start("mkdir", "--wait", "60", f, "D", stdin=subprocess.DEVNULL)
        compacting = start("compact", "--wait=60", f, stdin=subprocess.DEVNULL)
        # Seconds past what the clock can count wait as long as it can, not none at all.
        waiting_long = start("rm", "--wait", "1e300", f, "Missing", stdin=subprocess.DEVNULL)
        time.sleep(0.5)
        self.assertIsNone(waiting.poll())
        self.assertIsNone(compacting.poll())
        self.assertIsNone(waiting_long.poll())
        p.stdin.write(b"end")
        self.assertEqual(finish(p)[0], 0)
        self.assertEqual(finish(waiting), (0, ""))
        self.assertEqual(finish(compacting), (0, ""))
        self.assertEqual(finish(waiting_long)[0], 1)
        self.assertEqual(len(ok("cat", f, "Workbook")), (3 << 20) + 3)
        self.assertIn("D", ok("ls", f).decode().split())
        self.assertEqual(faults(f), [])

    def test_a_damaged_stream_replaced_beside_another_writer(self):
        # A put over a damaged stream waits for the writer that holds the file, then makes
        # its change whole; the other change is kept too.
        f = self.copy("libreoffice-calc.xls")
        ok("put", f, "Extra", stdin=os.urandom(9000))
        patch_entry(f, "Extra", start=0x7FFFFF)
        p = blocked_put(f, "Workbook")
        source = self.write("source", b"replaced")
        waiting = start("put", "--wait", "60", f, "EXTRA", source, stdin=subprocess.DEVNULL)
        time.sleep(0.3)
        self.assertIsNone(waiting.poll())
        p.stdin.write(b"end")
        self.assertEqual(finish(p)[0], 0)
        self.assertEqual(finish(waiting), (0, ""))
        self.assertEqual(ok("cat", f, "Extra"), b"replaced")
        self.assertEqual(len(ok("cat", f, "Workbook")), (3 << 20) + 3)
        self.assertEqual(faults(f), [])

    def test_compact_beside_puts_loses_none(self):
        f = self.copy("poi-names.ole")
        stop = self.path("stop")
        loop = subprocess.Popen(
            ["sh", "-c", 'while [ ! -e "$3" ]; do "$1" compact --wait 30 "$2" || exit 1; done',
             "sh", stgtool_program.STG, f, stop])
        try:
            for k in range(40):
                ok("put", "--wait", "30", f, f"S{k}", stdin=str(k).encode())
        finally:
            open(stop, "w").close()
            loop.wait(timeout=300)
        self.assertEqual(loop.returncode, 0)
        for k in range(40):
            self.assertEqual(ok("cat", f, f"S{k}"), str(k).encode())
        self.assertEqual(faults(f), [])

    def test_usage(self):
        f = self.copy("poi-names.ole")
        for value in ("", "x", "-1", "nan", "1e999"):
            with self.subTest(value=value):
                code, _, err = run("rm", "--wait", value, f, "!")
                self.assertEqual(code, 2, err)
                self.assertIn("--wait takes a number of seconds", err)
        self.assertEqual(run("rm", f, "!", "--wait")[0], 2)
        # A script's "0.5" means half a second under every locale, also where the locale
        # writes "0,5" (which is taken there too); the element is missing, so 1 and not 2.
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        for locale in ("C", "tr_TR.UTF-8"):
            if locale.lower().replace("utf-8", "utf8") not in [x.lower() for x in locales]:
                print(f"skipped: the {locale} locale is not installed (./dev test makes it)")
                continue
            for value in ["0.5", "2"] + (["0,5"] if locale != "C" else []):
                with self.subTest(locale=locale, value=value):
                    code, _, err = run("rm", "--wait", value, f, "Missing", env={"LC_ALL": locale})
                    self.assertEqual(code, 1, err)


class Compact(Base):
    def test_compact_of_real_files(self):
        for name in fixtures.names():
            with self.subTest(file=name):
                f = self.copy(name)
                before, size, facts = tree(f), os.path.getsize(f), info(f)
                ok("compact", f)
                self.assertEqual(tree(f), before)
                self.assertLessEqual(os.path.getsize(f), size)
                after = info(f)
                # The major version; the minor one is written as ours.
                self.assertEqual(after["version"].split()[0], facts["version"].split()[0])
                for kept in ("sector size", "commit counter"):
                    self.assertEqual(after[kept], facts[kept], kept)
                self.assertEqual(after["free sectors"], "0")
                # Free directory entries only in the directory's last sector.
                per = int(after["sector size"]) // 128
                used = int(after["storages"]) + int(after["streams"]) + 1
                self.assertEqual(int(after["directory entries"]), -(-used // per) * per)
                self.assertEqual(faults(f), [])
                once = open(f, "rb").read()
                ok("compact", f)
                self.assertEqual(open(f, "rb").read(), once, "compacting again changed bytes")

    def test_compact_keeps_what_the_file_system_holds(self):
        f = self.copy("libreoffice-writer.doc")
        ok("put", f, "Junk", stdin=os.urandom(100000))
        ok("rm", f, "Junk")
        owner = (1234, 5678) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        os.chown(f, *owner)
        os.chmod(f, 0o2640)
        os.setxattr(f, "user.origin", b"mail attachment")
        acl = shutil.which("setfacl")
        if acl:
            subprocess.run([acl, "-m", "u:4321:rw-,g:8765:r--", f], check=True)
            acls = subprocess.run(["getfacl", "-c", f], capture_output=True).stdout
        facts = os.stat(f)
        size = facts.st_size
        ok("compact", f)
        after = os.stat(f)
        self.assertLess(after.st_size, size)
        self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)),
                         (*owner, stat.S_IMODE(facts.st_mode)))
        self.assertEqual(os.getxattr(f, "user.origin"), b"mail attachment")
        if acl:
            self.assertEqual(subprocess.run(["getfacl", "-c", f], capture_output=True).stdout,
                             acls)
        else:
            print("skipped: setfacl is not installed (./dev test installs it)")
        self.assertEqual(sorted(os.listdir(self.dir)), ["libreoffice-writer.doc"])

    def test_compact_refuses_a_file_with_hard_links(self):
        f = self.copy("poi-names.ole")
        os.link(f, self.path("other name"))
        original = open(f, "rb").read()
        code, _, err = run("compact", f)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"stgtool: {f}: has 2 hard links, which a compacted copy would split "
                              "(only this name would get it); not compacted\n")
        self.assertEqual(open(f, "rb").read(), original)

    def test_a_stopped_compact_leaves_the_file(self):
        f = self.copy("libreoffice-impress.ppt")
        ok("put", f, "Junk", stdin=os.urandom(1 << 20))
        ok("put", f, "Big", stdin=os.urandom(40 << 20))
        ok("rm", f, "Junk")
        original = open(f, "rb").read()
        for sig in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                p = start("compact", f, stdin=subprocess.DEVNULL)
                wait_until(lambda: any(n.startswith(".stgtool-compact-")
                                       for n in os.listdir(self.dir)), "compact began its copy")
                p.send_signal(sig)
                code, _ = finish(p)
                self.assertIn(code, (-sig, 0))
                if code == 0:
                    continue  # it was done before the signal
                self.assertEqual(open(f, "rb").read(), original)
                if sig != signal.SIGKILL:  # a kill leaves the unfinished copy beside the file
                    self.assertEqual(os.listdir(self.dir), [os.path.basename(f)])


class Version4(Base):
    """Version-4 files: made by new, and holding streams past 4 GiB. The big streams are
    sparse sources or zeros through a pipe, which the file keeps as holes: cheap on disk."""

    BIG = (4 << 30) + (3 << 20) + 5  # past what a 32-bit size holds, not a whole sector

    def sparse(self, name, size):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as h:
            h.write(b"head")
            h.seek(size - 4)
            h.write(b"tail")
        return p

    def assertBig(self, f, path):
        listing = json.loads(ok("tree", "--json", f))  # no hashes: 4 GiB would take minutes
        size = [e["size"] for e in listing["elements"] if e["path"] == path.split("/")]
        self.assertEqual(size, [self.BIG])
        self.assertIn(b"|tail|", ok("hexdump", "-s", str(self.BIG - 4), f, path))
        self.assertIn(b"|head", ok("hexdump", "-n", "4", f, path))

    def test_new_version_4_holds_streams_past_4_gib(self):
        f = self.path("v4.cfb")
        ok("new", "--version", "4", f)
        facts = info(f)
        self.assertEqual((facts["version"].split()[0], facts["sector size"]), ("4", "4096"))
        ok("put", "--quiet", f, "Big", self.sparse("big.bin", self.BIG))
        self.assertBig(f, "Big")
        self.sparse("folder/Image/disk", self.BIG)
        ok("import", "--quiet", f, self.path("folder"))
        self.assertBig(f, "Image/disk")
        # Zeros from a pipe, whose size nobody knows in advance.
        subprocess.run(["sh", "-c", 'head -c "$1" /dev/zero | "$2" put "$3" Zeros', "sh",
                        str(self.BIG), stgtool_program.STG, f], check=True)
        self.assertEqual(ok("hexdump", "-s", str(self.BIG - 16), f, "Zeros").decode(),
                         f"{self.BIG - 16:08x}  " + "00 " * 8 + " " + "00 " * 8
                         + " |................|\n" + f"{self.BIG:08x}\n")
        self.assertEqual(faults(f), [])
        self.assertLess(os.stat(f).st_blocks * 512, 64 << 20)  # holes, not 13 GiB of zeros
        self.assertEqual(info(f)["version"].split()[0], "4")

    def test_versions_new_makes(self):
        f = self.path("f.cfb")
        for args, version in ((["--version", "3"], "3"), ([], "3"), (["--version=4"], "4")):
            with self.subTest(args=args):
                ok("new", "--force", *args, f)
                facts = info(f)
                self.assertEqual(facts["version"].split()[0], version)
                self.assertEqual(facts["sector size"], "512" if version == "3" else "4096")
        for value in ("5", "", "four", "4.0"):
            with self.subTest(value=value):
                code, _, err = run("new", "--force", "--version", value, f)
                self.assertEqual(code, 2, err)
                self.assertIn("--version takes 3 or 4", err)


class Progress(Base):
    """A progress line on a terminal only, never in a pipe, and not with --quiet."""

    def put_through(self, quiet, terminal):
        f = self.path("f.cfb")
        ok("new", "--force", f)
        master, slave = pty.openpty() if terminal else os.pipe()
        p = start("put", *(["--quiet"] if quiet else []), f, "S", stderr=slave)
        os.close(slave)
        p.stdin.write(os.urandom(1 << 20))
        p.stdin.flush()
        time.sleep(1.6)  # a put that takes longer than a second
        p.stdin.write(b"end")
        p.stdin.close()
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is gone
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        self.assertEqual(p.wait(timeout=60), 0)
        p.stdout.close()
        return shown.decode()

    def test_progress_on_a_terminal_only(self):
        shown = self.put_through(quiet=False, terminal=True)
        self.assertRegex(shown, r"\r1\.0M, [0-9.]+[KMG]?/s\x1b\[K")
        self.assertTrue(shown.endswith("\r\x1b[K"), repr(shown))  # wiped at the end
        self.assertEqual(self.put_through(quiet=True, terminal=True), "")
        self.assertEqual(self.put_through(quiet=False, terminal=False), "")


if __name__ == "__main__":
    stgtool_program.STG = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
