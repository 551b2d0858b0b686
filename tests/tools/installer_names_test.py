#!/usr/bin/env python3
"""Installer stream names in `stgtool`, run as a user runs it: in an installer package, ls and
tree show the names msitools gives its streams and tables, paths take them, and each name
shown reaches exactly one element; JSON, export and import keep the stored names.

Usage: installer_names_test.py PATH_TO_STGTOOL GROUP [unittest arguments]
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(HERE), "fixtures")]
import fixtures  # noqa: E402
import stgtool_program  # noqa: E402
from stgtool_program import ok, run  # noqa: E402
from stgtool_test import parse_escapes  # noqa: E402

MSIINFO = shutil.which("msiinfo")
WIXL = shutil.which("wixl")
INSTALLER_DATABASE = "000C1084-0000-0000-C000-000000000046"

# A package with streams of every kind: tables, an embedded cabinet, a Binary and an Icon row.
PACKAGE_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Names Test" Language="1033" Version="1.0.0" Manufacturer="Tests"
           UpgradeCode="8A9B0C1D-2E3F-4A5B-8C6D-7E8F9A0B1C2E">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes" />
    <Binary Id="Logo.bin" SourceFile="logo.bin" />
    <Icon Id="app_icon.ico" SourceFile="logo.bin" />
    <Property Id="NAMESTEST" Value="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="NamesTest">
          <Component Id="Main" Guid="B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6F">
            <File Id="Readme" Name="readme.txt" Source="readme.txt" KeyPath="yes" />
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
"""
LOGO = bytes(range(256)) * 3


def lines(*args):
    return ok(*args).decode().splitlines()


def tables_with_rows(export):
    """The tables of `msiinfo export` output (a "== TABLE" line before each) that hold rows:
    more than the three lines of column names, types and keys."""
    rows = {}
    table = None
    for line in export.splitlines():
        if line.startswith("== "):
            table = line[3:]
            rows[table] = 0
        else:
            rows[table] += 1
    return {t for t, n in rows.items() if n > 3}


class Base(stgtool_program.FolderTest):
    def copy_fixture(self, name):
        p = self.path(name)
        shutil.copyfile(fixtures.path(name), p)
        return p

    def assertListsAsMsitools(self, package, streams, tables, export):
        """ls of `package` against msiinfo's streams, tables and export of it."""
        shown = [parse_escapes(n) for n in lines("ls", package)]
        ours_tables = {n[1:] for n in shown if n.startswith("!")}
        ours_streams = sorted(n for n in shown if not n.startswith("!"))
        self.assertEqual(ours_streams, sorted(streams.splitlines()))
        # msiinfo lists every table, those without rows (which have no stream) too, and two
        # of its own; the system tables (_Tables, _StringPool...) it keeps to itself.
        self.assertEqual({t for t in ours_tables if not t.startswith("_")},
                         tables_with_rows(export))
        self.assertLessEqual({t for t in ours_tables if not t.startswith("_")},
                             set(tables.split()))
        self.assertLessEqual({"_Tables", "_Columns", "_StringPool", "_StringData"}, ours_tables)
        # tree shows the same names, in the same order (a package has no storages).
        self.assertEqual(lines("tree", package), ["/"] + ["  " + n for n in lines("ls", package)])
        return shown


class MsiPackages(Base):
    def test_committed_packages_list_as_msitools_does(self):
        for name in ("wixl-package.msi", "msibuild-database.msi"):
            with self.subTest(fixture=name):
                p = fixtures.path(name)
                self.assertListsAsMsitools(p, fixtures.msiinfo(name, "streams"),
                                           fixtures.msiinfo(name, "tables"),
                                           fixtures.msiinfo(name, "export"))
                # The stored names: with --raw-names, in JSON's "path", and in an export.
                stored = sorted(e["path"][0] for e in fixtures.tree(name)["elements"][1:])
                raw = lines("ls", "--raw-names", p)
                self.assertEqual(sorted(parse_escapes(n) for n in raw), stored)
                doc = json.loads(ok("tree", "--json", p))
                self.assertEqual(sorted(e["path"][0] for e in doc["elements"][1:]), stored)
                self.assertEqual(sorted(e["msi_path"][0] for e in doc["elements"][1:]),
                                 sorted(parse_escapes(n) for n in lines("ls", p)))
                self.assertEqual(doc["elements"][0]["msi_path"], [])
                out = self.path(name + ".export")
                ok("export", p, out)
                self.assertEqual(sorted(n for n in os.listdir(out) if n != ".stgtool-metadata"),
                                 sorted(raw))

    @unittest.skipUnless(WIXL and MSIINFO, "wixl and msiinfo (Debian packages wixl, msitools) "
                                           "are not installed")
    def test_package_wixl_builds_here(self):
        for name, data in (("readme.txt", b"A file to install.\n"), ("logo.bin", LOGO)):
            with open(self.path(name), "wb") as f:
                f.write(data)
        with open(self.path("names.wxs"), "w") as f:
            f.write(PACKAGE_WXS)
        package = self.path("names.msi")
        subprocess.run([WIXL, "-o", package, "names.wxs"], cwd=self.dir, check=True,
                       capture_output=True, timeout=120)

        def msiinfo(what):
            return fixtures.run_msiinfo(MSIINFO, package, what)

        shown = self.assertListsAsMsitools(package, msiinfo("streams"), msiinfo("tables"),
                                           msiinfo("export"))
        self.assertIn("Binary.Logo.bin", shown)
        self.assertIn("!Property", shown)
        # Paths take the decoded names: reading...
        self.assertEqual(ok("cat", package, "Binary.Logo.bin"), LOGO)
        self.assertEqual(ok("cat", package, "icon.APP_ICON.ICO"), LOGO)  # names ignore case
        self.assertEqual(lines("ls", "-p", package, "!Property"), ["!Property"])
        self.assertTrue(ok("hexdump", "-n", "4", package, "Binary.Logo.bin").decode()
                        .startswith("00000000  00 01 02 03 "))
        # ...and writing: the stream keeps its stored name, as msitools sees.
        ok("put", package, "Binary.Logo.bin", stdin=b"new logo")
        extracted = subprocess.run([MSIINFO, "extract", package, "Binary.Logo.bin"],
                                   capture_output=True, check=True, timeout=120).stdout
        self.assertEqual(extracted, b"new logo")
        ok("rm", package, "Icon.app_icon.ico")
        self.assertNotIn("Icon.app_icon.ico", msiinfo("streams").splitlines())
        self.assertEqual(sorted(msiinfo("streams").splitlines()),
                         sorted(parse_escapes(n) for n in lines("ls", package)
                                if not n.startswith("!")))


class MsiNames(Base):
    # Stored names and what they decode to: U+480A is "A", U+4824 "a", U+480B "B", U+480C
    # "C"; U+4840 marks a table.
    PROPERTY = "\u4840\u4559\u44F2\u4568\u4737"  # "!Property"

    def package(self, installer=True):
        """A file whose names decode alike in each way: "A" and "a" both decoded, "B" decoded
        and stored, "C" and "!Property" decoded only; each stream holds its stored name."""
        f = self.path("names.msi")
        ok("new", f)
        for name in ("\u480A", "\u4824", "\u480B", "B", "\u480C", self.PROPERTY):
            ok("put", f, name, stdin=name.encode())
        if installer:
            ok("clsid", f, "/", INSTALLER_DATABASE)
        return f

    def test_every_name_shown_reaches_one_element(self):
        f = self.package()
        # Each name shown and the stored name of the element it reaches.
        reaches = {"!Property": self.PROPERTY, "B": "B", "C": "\u480C", "\u480A": "\u480A",
                   "\u480B": "\u480B", "\u4824": "\u4824"}
        shown = lines("ls", f)
        # In the order of the names shown: ASCII first, the stored CJK names after.
        self.assertEqual(shown, ["!Property", "B", "C", "\u480A", "\u480B", "\u4824"])
        self.assertEqual({name: ok("cat", f, name).decode() for name in shown}, reaches)
        # A decoded name that two elements share names neither.
        got, _, err = run("cat", f, "A")
        self.assertEqual((got, err), (1, f"stgtool: {f}: 'A' could not be found.\n"))
        # Stored names reach their elements whatever is shown.
        self.assertEqual(ok("cat", f, self.PROPERTY).decode(), self.PROPERTY)
        self.assertEqual(ok("cat", f, "b"), b"B")
        self.assertEqual(lines("tree", f), ["/"] + ["  " + n for n in shown])

    def test_the_view_follows_the_root_class_and_the_flags(self):
        f = self.package(installer=False)
        stored = ["B", "\u480A", "\u480B", "\u480C", "\u4824", self.PROPERTY]
        self.assertEqual(lines("ls", f), stored)
        self.assertEqual(lines("ls", "--msi-names", f)[:3], ["!Property", "B", "C"])
        self.assertNotIn("msi_path", json.loads(ok("tree", "--json", f))["elements"][1])
        # Only the installer view takes decoded names in paths.
        self.assertEqual(ok("ls", "--msi-names", f, "C").decode(), "C\n")
        self.assertEqual(run("cat", f, "C")[0], 1)
        ok("clsid", f, "/", INSTALLER_DATABASE)
        self.assertEqual(lines("ls", f)[:3], ["!Property", "B", "C"])
        self.assertEqual(lines("ls", "--raw-names", f), stored)
        self.assertEqual(lines("tree", "--raw-names", f), ["/"] + ["  " + n for n in stored])
        self.assertEqual(run("ls", "--raw-names", f, "C")[0], 1)
        elements = json.loads(ok("tree", "--json", f))["elements"]
        self.assertEqual({e["path"][0]: e["msi_path"][0] for e in elements[1:]},
                         {"B": "B", "\u480A": "\u480A", "\u480B": "\u480B", "\u480C": "C",
                          "\u4824": "\u4824", self.PROPERTY: "!Property"})
        for command in ("ls", "tree"):
            got, _, err = run(command, "--msi-names", "--raw-names", f)
            self.assertEqual((got, err), (2, "stgtool: --msi-names and --raw-names exclude each "
                                             f"other (see 'stgtool {command} --help')\n"))

    def test_writing_by_decoded_names_changes_the_stored_element(self):
        f = self.package()
        ok("put", f, "!property", stdin=b"rows")
        ok("clsid", f, "C", INSTALLER_DATABASE)
        self.assertEqual(ok("clsid", f, "c").decode().strip(), INSTALLER_DATABASE)
        ok("mv", f, "C", "Renamed")
        self.assertEqual(ok("cat", f, "Renamed"), "\u480C".encode())
        ok("rm", f, "!Property")
        # Nothing new was made: the stored names are as before, less the one removed.
        self.assertEqual(lines("ls", "--raw-names", f),
                         ["B", "Renamed", "\u480A", "\u480B", "\u4824"])
        # A new name is stored as given: '!' is no more allowed than elsewhere.
        got, _, err = run("put", f, "!Other", stdin=b"")
        self.assertEqual(got, 2, err)

    def test_decoded_names_may_be_twice_as_long(self):
        f = self.path("long.msi")
        ok("new", f)
        ok("put", f, "\u3800" * 31, stdin=b"long")  # each character decodes to "00"
        ok("clsid", f, "/", INSTALLER_DATABASE)
        self.assertEqual(lines("ls", f), ["0" * 62])
        self.assertEqual(ok("cat", f, "0" * 62), b"long")
        for name in ("0" * 63, "1" * 40):
            with self.subTest(name=name):
                got, _, err = run("cat", f, name)
                self.assertEqual((got, err), (2, f"stgtool: name '{name}' is longer than 31 "
                                                 "characters (see 'stgtool cat --help')\n"))


if __name__ == "__main__":
    stgtool_program.STG = os.path.abspath(sys.argv[1])
    group = sys.argv[2]
    unittest.main(argv=[sys.argv[0], group] + sys.argv[3:], verbosity=2)
