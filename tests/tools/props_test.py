#!/usr/bin/env python3
"""What `stgtool` offers beyond reading bytes, run as a user runs it: props, hexdump, cat to
a terminal, the order and forms of ls and tree, and shell completion.

Usage: props_test.py PATH_TO_STGTOOL GROUP [unittest arguments]
"""
import datetime
import hashlib
import json
import os
import re
import pty
import shutil
import subprocess
import sys
import tty
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
import fixtures  # noqa: E402
import property_set_builder as psb  # noqa: E402
import stgtool_program  # noqa: E402
from stgtool_program import ok, run  # noqa: E402

SUMMARY = "\\x05SummaryInformation"
DOC_SUMMARY = "\\x05DocumentSummaryInformation"


class Base(stgtool_program.FolderTest):
    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def file_with(self, streams, name="doc.cfb"):
        """A new compound file holding `streams` ({path: bytes})."""
        f = self.path(name)
        ok("new", f)
        for path, data in streams.items():
            ok("put", "-p", f, path, stdin=data)
        return f

    def document(self):
        summary, doc = psb.document_sets()
        return self.file_with({SUMMARY: summary, DOC_SUMMARY: doc, "WordDocument": b"\0" * 600})


class Props(Base):
    def test_text_names_every_set_and_property(self):
        f = self.document()
        self.assertEqual(ok("props", f).decode(), (
            "\\x05DocumentSummaryInformation: document summary information\n"
            "  code page: 1252\n"
            "  company: ACME Caf\u00e9\n"
            "  heading pairs: Title, 1\n"
            "\\x05DocumentSummaryInformation: user-defined properties\n"
            "  code page: 1252\n"
            "  Project: Apollo\n"
            "\\x05SummaryInformation: summary information\n"
            "  code page: 1252\n"
            "  title: Annual report\n"
            "  author: Jane Doe\n"
            "  keywords: finance; 2024\n"
            "  total editing time: PT1H30M\n"
            "  created: 2024-05-01T12:00:00Z\n"
            "  pages: 12\n"))
        # One stream by its path; the same lines.
        one = ok("props", f, SUMMARY).decode().splitlines()
        self.assertEqual(one[0], "\\x05SummaryInformation: summary information")
        self.assertIn("  title: Annual report", one)

    def test_json_has_types_values_and_raw_bytes(self):
        summary, _ = psb.document_sets()
        f = self.file_with({SUMMARY: summary})
        doc = json.loads(ok("props", "--json", f))
        [s] = doc["sets"]
        self.assertEqual((s["path"], s["status"]), (["\x05SummaryInformation"], "ok"))
        [section] = s["sections"]
        self.assertEqual(section["fmtid"], "F29F85E0-4FF9-1068-AB91-08002B27B3D9")
        self.assertEqual((section["name"], section["code_page"]), ("summary information", 1252))
        props = {p["name"]: p for p in section["properties"]}
        self.assertEqual((props["title"]["type"], props["title"]["value"]), ("LPSTR", "Annual report"))
        self.assertEqual(props["pages"]["value"], 12)
        self.assertEqual(props["created"]["value"], "2024-05-01T12:00:00Z")
        self.assertEqual(props["total editing time"]["value"], "PT1H30M")
        # Raw is the value as stored: it must be where the set's property list says.
        for p in section["properties"]:
            self.assertIn(bytes.fromhex(p["raw"]), summary)
        self.assertEqual(bytes.fromhex(props["title"]["raw"]), psb.lpstr("Annual report"))

    def test_sets_below_storages_and_streams_that_are_not_sets(self):
        summary, _ = psb.document_sets()
        f = self.file_with({
            "A/B/" + SUMMARY: summary,
            "A/\\x05Other": b"not a property set at all",
            "Plain": b"text",
        })
        headers = [line for line in ok("props", f).decode().splitlines() if not line.startswith(" ")]
        self.assertEqual(headers, ["A/B/\\x05SummaryInformation: summary information"])
        self.assertEqual(ok("props", f, "A"), ok("props", f))
        err = self.assertFails(["props", f, "A/\\x05Other"], 1, "not a property set")
        self.assertIn("A/\\x05Other", err)
        self.assertFails(["props", f, "Nope"], 1, "Nope", "could not be found")
        self.assertEqual(ok("props", self.file_with({"Plain": b"x"}, "plain.cfb")), b"")

    def test_damaged_set_shows_what_is_whole_and_exits_1(self):
        good = psb.build([(psb.SUMMARY, [(1, psb.i2(1252)), (2, psb.lpstr("Kept")),
                                         (4, psb.lpstr("Cut"))])])
        # The author's string claims more bytes than the stream has.
        at = good.rindex(psb.lpstr("Cut"))
        bad = good[:at + 4] + (0x7FFFFFFF).to_bytes(4, "little") + good[at + 8:]
        f = self.file_with({SUMMARY: bad})
        code, out, err = run("props", f)
        self.assertEqual(code, 1)
        lines = out.decode().splitlines()
        self.assertIn("  title: Kept", lines)
        self.assertIn("  author: <not decoded: cut off by the end>", lines)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("damaged property set", err)
        doc = json.loads(run("props", "--json", f)[1])
        author = [p for p in doc["sets"][0]["sections"][0]["properties"] if p["id"] == 4][0]
        self.assertEqual((author["status"], author["value"]), ("truncated", None))

    def test_control_characters_in_values_stay_on_their_line(self):
        s = psb.build([(psb.SUMMARY, [(1, psb.i2(1252)), (6, psb.lpstr("two\nlines\x1b[31m"))])])
        f = self.file_with({SUMMARY: s})
        self.assertIn("  comments: two\\x0Alines\\x1B[31m\n", ok("props", f).decode())
        doc = json.loads(ok("props", "--json", f))
        self.assertEqual(doc["sets"][0]["sections"][0]["properties"][1]["value"], "two\nlines\x1b[31m")

    def test_installer_packages_name_their_summary_their_own_way(self):
        s = psb.build([(psb.SUMMARY, [(1, psb.i2(1252)), (9, psb.lpstr("{1234}")),
                                      (14, psb.i4(200))])])
        f = self.file_with({SUMMARY: s})
        with open(f, "r+b") as fh:  # the root entry's CLSID: an installer database
            data = fh.read()
            root = data.index("Root Entry".encode("utf-16-le"))
            fh.seek(root + 0x50)
            fh.write(uuid.UUID("000C1084-0000-0000-C000-000000000046").bytes_le)
        text = ok("props", f).decode()
        self.assertIn("  package code: {1234}\n", text)
        self.assertIn("  schema: 200\n", text)

    def assertFails(self, args, code, *parts):
        got, _, err = run(*args)
        self.assertEqual(got, code, err)
        self.assertTrue(err.startswith("stgtool: "), err)
        for p in parts:
            self.assertIn(p, err)
        return err


def duration_seconds(text):
    """Seconds in an ISO 8601 duration such as PT1H2M3S."""
    m = re.fullmatch(r"PT(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?", text)
    assert m, text
    h, mi, se = m.groups()
    return int(h or 0) * 3600 + int(mi or 0) * 60 + float(se or 0)


class Readers(Base):
    """Our values against independent readers' on files other programs made: olefile (first
    section of every set), gsf (both sections of the root's sets, every code page) and
    msitools (installer summaries). One test per producer."""

    # gsf's names for the well-known properties; names without a ':' are user-defined.
    GSF = {
        "dc:title": "title", "dc:subject": "subject", "dc:creator": "author",
        "dc:keywords": "keywords", "dc:description": "comments",
        "gsf:last-saved-by": "last saved by", "meta:editing-cycles": "revision number",
        "gsf:last-printed": "last printed", "meta:creation-date": "created",
        "dc:date": "last saved", "gsf:page-count": "pages", "gsf:word-count": "words",
        "gsf:character-count": "characters", "meta:generator": "application",
        "gsf:security": "security", "gsf:category": "category", "gsf:manager": "manager",
        "dc:publisher": "company", "gsf:line-count": "lines",
        "gsf:paragraph-count": "paragraphs", "gsf:byte-count": "bytes",
        "meta:initial-creator": "meta:initial-creator", "meta:template": "template",
    }
    # An installer package's summary, by the same gsf names.
    GSF_INSTALLER = dict(GSF, **{
        "gsf:page-count": "schema", "gsf:word-count": "source flags",
        "gsf:character-count": "restrictions", "meta:editing-cycles": "package code",
        "meta:generator": "creating application", "meta:template": "platform and languages",
    })
    # gsf prints an editing time as a date, one code page for the whole file, and only the
    # type of a thumbnail.
    GSF_SKIP = {"meta:editing-duration", "msole:codepage", "gsf:thumbnail"}
    MSIINFO = {
        "Title": "title", "Subject": "subject", "Author": "author", "Keywords": "keywords",
        "Comments": "comments", "Template": "platform and languages",
        "Revision number (UUID)": "package code", "Created": "created",
        "Last saved": "last saved", "Last printed": "last printed", "Version": "schema",
        "Source": "source flags", "Restrict": "restrictions",
        "Application": "creating application", "Security": "security",
    }

    def ours(self, name):
        """Our sets of a fixture: {stream path: [section, ...]}."""
        code, out, err = run("props", "--json", fixtures.path(name))
        self.assertEqual(code, 0, err)
        return {"/".join(s["path"]): s["sections"] for s in json.loads(out)["sets"]}

    def check_olefile(self, name, ours):
        theirs = fixtures.props(name)["streams"]
        self.assertEqual(sorted(theirs), sorted(ours), "the same property-set streams")
        for stream, their_set in theirs.items():
            section = ours[stream][0]
            self.assertEqual(section["fmtid"], their_set["fmtid"])
            values = {str(p["id"]): p for p in section["properties"]}
            for pid, want in their_set["properties"].items():
                with self.subTest(file=name, stream=stream, id=pid):
                    got = values[pid]
                    self.assertEqual(got["status"], "ok")
                    value = got["value"]
                    if pid == "1":  # olefile reads the code page signed
                        self.assertEqual(value, want & 0xFFFF)
                    elif isinstance(want, dict) and "sha256" in want:  # a picture's bytes
                        data = bytes.fromhex(got["raw"])[8:8 + want["size"]]
                        self.assertEqual(len(data), want["size"])
                        self.assertEqual(hashlib.sha256(data).hexdigest(), want["sha256"])
                    elif isinstance(want, dict):  # 8-bit reading of UTF-16: zeros dropped
                        self.assertEqual(section["code_page"], 1200)
                        self.assertEqual(value.encode("utf-16-le").replace(b"\0", b"").hex(),
                                         want["bytes"])
                    elif pid == "10" and section["name"] == "summary information":
                        self.assertEqual(duration_seconds(value), want)  # olefile: seconds
                    else:
                        self.assertEqual(value, want)

    def check_gsf(self, name, ours):
        theirs = fixtures.gsf_props(name)
        names = self.GSF_INSTALLER if name.endswith(".msi") else self.GSF
        # gsf reads the root's summary streams, both sections.
        mine = {}
        for stream, sections in ours.items():
            if "/" in stream:
                continue
            for section in sections:
                for p in section["properties"]:
                    mine.setdefault(p["name"], p)
        for key, want in theirs.items():
            if key in self.GSF_SKIP:
                continue
            with self.subTest(file=name, gsf=key):
                self.assertTrue(":" not in key or key in names, f"no name for gsf's {key}")
                got = mine[names.get(key, key)]
                self.assertEqual(got["status"], "ok")
                value = got["value"]
                if isinstance(value, bool):
                    self.assertEqual(want, "TRUE" if value else "FALSE")
                elif isinstance(value, (int, float)):
                    self.assertAlmostEqual(float(want), value)
                else:
                    self.assertEqual(value, want)

    def check_msiinfo(self, name, ours):
        text = fixtures.msiinfo(name, "suminfo")
        if text is None:
            return
        [summary] = ours["\x05SummaryInformation"]
        mine = {p["name"]: p["value"] for p in summary["properties"]}
        for line in text.splitlines():
            key, want = line.split(": ", 1)
            with self.subTest(file=name, msiinfo=key):
                got = mine[self.MSIINFO[key]]
                if key in ("Created", "Last saved", "Last printed"):  # local time, made under UTC
                    when = datetime.datetime.strptime(want, "%a %b %d %H:%M:%S %Y")
                    self.assertEqual(got, when.strftime("%Y-%m-%dT%H:%M:%SZ"))
                elif re.fullmatch(r"\d+ \(\w+\)", want):  # "200 (c8)"
                    self.assertEqual(got, int(want.split()[0]))
                else:
                    self.assertEqual(got, want)

    def check(self, *names):
        for name in names:
            ours = self.ours(name)
            self.check_olefile(name, ours)
            self.check_gsf(name, ours)
            self.check_msiinfo(name, ours)

    def test_libreoffice(self):
        self.check("libreoffice-writer.doc", "libreoffice-calc.xls", "libreoffice-impress.ppt")
        # What LibreOffice wrote beyond what olefile reads: user-defined properties, and the
        # editing time as a duration.
        ours = self.ours("libreoffice-writer.doc")
        user = {p["name"]: p for p in ours["\x05DocumentSummaryInformation"][1]["properties"]}
        self.assertEqual(user["Due"]["type"], "FILETIME")
        summary = {p["name"]: p for p in ours["\x05SummaryInformation"][0]["properties"]}
        self.assertEqual(summary["total editing time"]["value"], "PT1H2M3S")
        thumbnail = [p for p in self.ours("libreoffice-impress.ppt")["\x05SummaryInformation"][0]
                     ["properties"] if p["name"] == "thumbnail"][0]
        self.assertEqual(thumbnail["value"]["format"], "device-independent bitmap, 442408 bytes")

    def test_poi(self):
        self.check("poi-names.ole", "poi-odd-names.ole", "poi-version4.ole")

    def test_gsf(self):
        self.check("gsf-metadata.ole", "gsf-version4.ole", "gsf-document.ole",
                   "gsf-empty-version4.ole")

    def test_msitools(self):
        self.check("wixl-package.msi", "msibuild-database.msi")


class Hexdump(Base):
    def test_same_lines_as_hexdump_c(self):
        hexdump = shutil.which("hexdump")
        if not hexdump:
            self.skipTest("hexdump (bsdextrautils) is not installed")
        data = b"hello, world\n" + bytes(range(256)) + b"\0" * 100 + b"tail"
        f = self.file_with({"S": data})
        src = self.write("s.bin", data)
        for args in ([], ["-n", "5"], ["-s", "3"], ["-s", "0x10", "-n", "100"], ["-n", "16"],
                     ["-s", "269", "-n", "80"], ["-n0x20"]):
            with self.subTest(args=args):
                want = subprocess.run([hexdump, "-C", *args, src], capture_output=True).stdout
                self.assertEqual(ok("hexdump", *args, f, "S").decode(), want.decode())

    def test_edges_and_errors(self):
        f = self.file_with({"S": b"abc", "Empty": b"", "D/X": b"x"})
        self.assertEqual(ok("hexdump", f, "Empty"), b"")
        self.assertEqual(ok("hexdump", "-s", "10", f, "S"), b"")
        for bad in (["-n", "x"], ["-n", "-1"], ["-s", ""], ["-n"]):
            with self.subTest(args=bad):
                self.assertEqual(run("hexdump", *bad, f, "S")[0], 2)
        self.assertEqual(run("hexdump", f, "D")[0], 1)
        self.assertEqual(run("hexdump", f, "/")[0], 1)


class Terminal(Base):
    def cat_to_terminal(self, *args):
        """Runs stgtool with its standard output on a pseudo-terminal; returns (exit status,
        what reached the terminal, standard error)."""
        master, slave = pty.openpty()
        tty.setraw(slave)  # no line-ending translation: the bytes as written
        p = subprocess.Popen([stgtool_program.STG, *args], stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        err = p.stderr.read().decode()
        p.stderr.close()
        p.wait(timeout=60)
        return p.returncode, seen, err

    def test_cat_refuses_binary_on_a_terminal_only(self):
        binary = b"\x1b]0;owned\x07" + b"\0" * 10
        f = self.file_with({"Bin": binary, "Text": b"line one\r\n\tline two\n"})
        code, seen, err = self.cat_to_terminal("cat", f, "Bin")
        self.assertEqual((code, seen), (1, b""))
        self.assertIn("stgtool hexdump", err)
        self.assertIn("--force", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        code, seen, _ = self.cat_to_terminal("cat", f, "Text")
        self.assertEqual(code, 0)
        self.assertEqual(seen, b"line one\r\n\tline two\n")
        code, seen, _ = self.cat_to_terminal("cat", "--force", f, "Bin")
        self.assertEqual(code, 0)
        self.assertIn(b"owned", seen)
        self.assertEqual(ok("cat", f, "Bin"), binary)  # a pipe gets every byte


class Listing(Base):
    NAMES = ["india", "Iceland", "zebra", "Apple", "_under", "\u00e4rger", "\u00c9clair",
             "10", "9", "\\x05Props", "\u0436\u0443\u043a", "\u0416\u0430\u0431\u0430"]
    # By upper-cased form, code point by code point: control characters, digits, letters,
    # '_', then Latin-1 and Cyrillic.
    SORTED = ["\\x05Props", "10", "9", "Apple", "Iceland", "india", "Sub", "zebra", "_under",
              "\u00e4rger", "\u00c9clair", "\u0416\u0430\u0431\u0430", "\u0436\u0443\u043a"]

    def test_ls_and_tree_sort_by_upper_case_in_any_locale(self):
        f = self.file_with({n: b"" for n in self.NAMES})
        ok("put", "-p", f, "Sub/b", stdin=b"")
        ok("put", "-p", f, "Sub/A", stdin=b"")
        for locale in ("C", "C.UTF-8", "tr_TR.UTF-8", "zh_CN.GBK"):
            with self.subTest(locale=locale):
                env = dict(os.environ, LC_ALL=locale)
                out = subprocess.run([stgtool_program.STG, "ls", f], env=env,
                                     capture_output=True, check=True).stdout.decode()
                self.assertEqual(out.splitlines(), self.SORTED)
        self.assertEqual(ok("ls", f, "Sub").decode(), "A\nb\n")
        tree = ok("tree", f).decode().splitlines()
        self.assertEqual(tree[tree.index("  Sub/") + 1:tree.index("  Sub/") + 3], ["    A", "    b"])
        # -U: the file's own order (shorter names first), which differs.
        self.assertNotEqual(ok("ls", "-U", f).decode().splitlines(), ok("ls", f).decode().splitlines())
        self.assertEqual(sorted(ok("ls", "-U", f).decode().splitlines()),
                         sorted(ok("ls", f).decode().splitlines()))

    def test_human_sizes_match_coreutils(self):
        sizes = [0, 1, 1023, 1024, 1025, 1536, 10239, 10240, 10241, 102400, 1048575, 1048576,
                 1572864, 3 * 1048576 + 1]
        f = self.file_with({f"S{n:08d}": b"\0" * n for n in sizes})
        ours = [line.split()[1] for line in ok("ls", "-lh", f).decode().splitlines()]
        theirs = []
        for n in sizes:
            p = self.path(f"f{n}")
            with open(p, "wb") as fh:
                fh.truncate(n)
            out = subprocess.run(["ls", "-lh", p], capture_output=True, check=True,
                                 env=dict(os.environ, LC_ALL="C")).stdout.decode()
            theirs.append(out.split()[4])
        self.assertEqual(ours, theirs)
        self.assertEqual(ok("ls", "-l", f).decode().splitlines()[-1].split()[1], str(sizes[-1]))

    def test_classify_marks_storages(self):
        f = self.file_with({"D/x": b"", "s": b""})
        self.assertEqual(ok("ls", "-p", f).decode(), "D/\ns\n")
        self.assertTrue(ok("ls", "-lp", f).decode().splitlines()[0].endswith(" D/"))


class Completion(Base):
    SCRIPT = os.path.join(ROOT, "packaging", "completion", "stgtool.bash")

    def complete(self, *words):
        """The candidates bash's completion function offers for the last word."""
        script = (
            'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));'
            ' _stgtool; printf "%s\\n" "${COMPREPLY[@]}"; complete -p stgtool >&2')
        p = subprocess.run(["bash", "-c", script, "bash", self.SCRIPT, stgtool_program.STG, *words],
                           capture_output=True, text=True, cwd=self.dir, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("complete -F _stgtool stgtool", p.stderr)
        return [c for c in p.stdout.splitlines() if c]

    def test_commands_options_and_files(self):
        self.assertEqual(self.complete("h"), ["hexdump"])
        self.assertIn("props", self.complete(""))
        self.assertEqual(self.complete("ls", "-"),
                         ["-l", "-h", "-p", "-U", "--msi-names", "--raw-names", "--help"])
        self.assertEqual(self.complete("props", "--"), ["--json", "--help"])
        self.file_with({"x": b""}, "report.doc")
        self.assertEqual(self.complete("props", "rep"), ["report.doc"])
        os.mkdir(self.path("outdir"))
        self.assertEqual(self.complete("export", "report.doc", "ou"), ["outdir"])

    def test_paths_inside_the_file(self):
        summary, _ = psb.document_sets()
        self.file_with({SUMMARY: summary, "Docs/with space": b"", "Docs/Deep/x": b"",
                        "Data": b""}, "f.cfb")
        self.assertEqual(self.complete("cat", "f.cfb", "D"), ["Data", "Docs/"])
        self.assertEqual(self.complete("cat", "f.cfb", "Docs/"),
                         ["Docs/Deep/", "Docs/with\\ space"])
        # The escaped name needs its backslash quoted on a command line.
        self.assertEqual(self.complete("props", "f.cfb", "\\\\x05"), ["\\\\x05SummaryInformation"])
        self.assertEqual(self.complete("props", "f.cfb", "'\\x05S"), ["\\\\x05SummaryInformation"])
        # Options and their values do not count as operands.
        self.assertEqual(self.complete("hexdump", "-n", "16", "f.cfb", "Da"), ["Data"])
        self.assertEqual(self.complete("put", "--wait", "5", "f.cfb", "Da"), ["Data"])
        self.assertEqual(self.complete("hexdump", "-n", ""), [])
        self.assertEqual(self.complete("cat", "missing.cfb", "D"), [])

    def test_paths_inside_an_installer_package_by_their_decoded_names(self):
        f = self.file_with({"\u4840\u4559\u44F2\u4568\u4737": b"", "Data": b""}, "p.msi")
        self.assertEqual(self.complete("clsid", "p.msi", "\u4840"),
                         ["\u4840\u4559\u44F2\u4568\u4737"])
        ok("clsid", f, "/", "000C1084-0000-0000-C000-000000000046")  # an installer database
        self.assertEqual(self.complete("cat", "p.msi", ""), ["\\!Property", "Data"])
        self.assertEqual(self.complete("rm", "p.msi", "\\!P"), ["\\!Property"])

    def test_zsh_script_parses(self):
        zsh = shutil.which("zsh")
        if not zsh:
            self.skipTest("zsh is not installed")
        script = os.path.join(ROOT, "packaging", "completion", "_stgtool")
        p = subprocess.run([zsh, "-n", script], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    stgtool_program.STG = os.path.abspath(sys.argv[1])
    group = sys.argv[2]
    unittest.main(argv=[sys.argv[0], group] + sys.argv[3:], verbosity=2)
