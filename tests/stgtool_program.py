"""The `stgtool` program as the Python tests run it, and a test case with a folder of its own.

A test script sets STG to the program's path before it runs its tests.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

STG = None


def run(*args, stdin=None, cwd=None, env=None, stdout=None):
    """Runs stgtool; returns (exit status, stdout bytes, stderr text). `env` adds variables
    to the environment (LC_ALL, say); `stdout` is a file to write to instead of a pipe."""
    environment = None if env is None else {**os.environ, **env}
    p = subprocess.run([STG, *args], input=stdin, stdout=stdout or subprocess.PIPE,
                       stderr=subprocess.PIPE, cwd=cwd, env=environment, timeout=300)
    err = p.stderr.decode("utf-8", "replace")
    # A sanitizer report or a signal is a crash, whatever the exit status says.
    assert p.returncode >= 0, f"stgtool {args} died with signal {-p.returncode}: {err}"
    assert "Sanitizer" not in err and "runtime error" not in err, f"stgtool {args}: {err}"
    return p.returncode, p.stdout, err


def ok(*args, stdin=None, env=None):
    """Runs stgtool, which must succeed; returns its stdout bytes."""
    code, out, err = run(*args, stdin=stdin, env=env)
    assert code == 0, f"stgtool {' '.join(args)} gave {code}: {err}"
    return out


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


# Where the numbers patch_entry sets lie in a directory entry, and their widths in bytes.
ENTRY_NUMBERS = {"state_bits": (0x60, 4), "ctime": (0x64, 8), "start": (0x74, 4), "size": (0x78, 8)}


def patch_entry(path, name, **fields):
    """Edits a directory entry in place: new_name (same length), clsid, type, state_bits,
    ctime, start (first sector) and size."""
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
        for field, (offset, width) in ENTRY_NUMBERS.items():
            if field in fields:
                f.seek(at + offset)
                f.write(fields[field].to_bytes(width, "little"))


def utf16(name):
    """`name` (UTF-16 code units, pairs as two) with each surrogate pair as its character."""
    return name.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass")


def escaped(name):
    """The text of `name` in a path, as stgtool writes it."""
    out = ""
    for c in utf16(name):
        if 0xD800 <= ord(c) <= 0xDFFF:
            out += f"\\u{ord(c):04X}"
        elif ord(c) < 0x20 or c in "\\/":
            out += f"\\x{ord(c):02X}"
        else:
            out += c
    return out

class FolderTest(unittest.TestCase):
    """Each test gets a fresh folder, removed afterwards; path() names files in it."""

    FOLDER_PREFIX = "stgtool-test-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.FOLDER_PREFIX)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, rel, data):
        """Writes the file `rel` below the folder (making its folders); its path."""
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p
