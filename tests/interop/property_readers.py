#!/usr/bin/env python3
"""Prints the property sets of a compound file as an independent reader sees them, as JSON, for
our property-set decoder to be compared with.

Usage: property_readers.py olefile|gsf FILE

olefile: {"metadata": ..., "streams": ...}
- "metadata": olefile's named summary fields (title, author, keywords, dates, counts...) that
  the file sets, and
- "streams": for every stream whose name begins with 0x05, the properties of its first section
  by id (olefile reads no further section, so no dictionary and no user-defined properties).
Values as olefile gives them: 8-bit strings decoded with the set's code page (olefile drops
every zero byte from them, so a code-page-1200 string comes out as {"bytes": HEX} of what is
left); times as ISO 8601 UTC; the summary set's editing time (id 10) as whole seconds, as
olefile's metadata reports it; byte strings longer than 1024 bytes (a thumbnail) as their size
and SHA-256. A code page comes out signed, as olefile reads it (-535 is 65001, UTF-8).

gsf: libgsf's `gsf` command, which (unlike olefile) reads the user-defined section with its
dictionary and converts every code page, 1200 included. The output maps gsf's property names
("dc:title", "meta:creation-date", or the name a dictionary gives, such as "Project") to the
value as `gsf props` prints it: strings unquoted and unescaped (UTF-8), everything else as gsf
writes it ("1234", "TRUE", "2.500000", "2021-12-31T23:59:59Z"). Values gsf prints as a pointer
(a thumbnail) come out as {"gsf_type": TYPE}. gsf reads only the root's two summary streams and
prints an editing duration as if it were a date.
"""
import datetime
import hashlib
import json
import re
import shutil
import subprocess
import sys

import olefile

GSF = shutil.which("gsf")
SUMMARY_FMTID = "F29F85E0-4FF9-1068-AB91-08002B27B3D9"
EDIT_TIME = 10


def codec(codepage):
    codepage = (codepage or 1252) & 0xFFFF
    if codepage == 1200:
        return None  # olefile has already dropped the zero bytes of these strings
    return "utf-8" if codepage == 65001 else f"cp{codepage}"


def olefile_value(v, encoding):
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%dT%H:%M:%SZ")
    if isinstance(v, bytes):
        if len(v) > 1024:
            return {"size": len(v), "sha256": hashlib.sha256(v).hexdigest()}
        try:
            if encoding:
                return v.decode(encoding)
        except (UnicodeDecodeError, LookupError):
            pass
        return {"bytes": v.hex()}
    return v


def stream_properties(ole, path):
    # olefile converts every FILETIME to a date unless told not to; the editing time of the
    # summary set is a duration, which olefile then gives in whole seconds.
    fmtid = ole.openstream(path).read(64)[28:44]
    is_summary = olefile.olefile._clsid(fmtid) == SUMMARY_FMTID
    props = ole.getproperties(path, convert_time=True,
                              no_conversion=[EDIT_TIME] if is_summary else [])
    encoding = codec(props.get(1))
    out = {}
    for pid in sorted(props):
        out[str(pid)] = olefile_value(props[pid], encoding)
    return {"fmtid": olefile.olefile._clsid(fmtid), "properties": out}


def olefile_properties(file_name):
    ole = olefile.OleFileIO(file_name)
    try:
        meta = ole.get_metadata()
        summary_codec = codec(meta.codepage)
        doc_codec = codec(meta.codepage_doc)
        metadata = {}
        for attr in meta.SUMMARY_ATTRIBS + meta.DOCSUM_ATTRIBS:
            v = getattr(meta, attr)
            if v is not None:
                in_summary = attr in meta.SUMMARY_ATTRIBS
                metadata[attr] = olefile_value(v, summary_codec if in_summary else doc_codec)
        streams = {}
        for entry in ole.listdir(streams=True, storages=False):
            if entry[-1].startswith("\x05"):
                path = "/".join(entry)
                try:
                    streams[path] = stream_properties(ole, path)
                except Exception as e:  # olefile's own limits, e.g. a type it does not know
                    streams[path] = {"olefile_error": str(e)}
        return {"metadata": metadata, "streams": streams}
    finally:
        ole.close()


def _gsf(*args):
    return subprocess.run([GSF, *args], capture_output=True, check=True,
                          timeout=120).stdout.decode("utf-8")


def unescape_c(text):
    """The text between the quotes of a C string literal, as gsf writes it (octal escapes for
    the bytes of UTF-8, backslash escapes for the rest)."""
    out = bytearray()
    i = 0
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", '"': b'"', "\\": b"\\", "'": b"'",
              "b": b"\b", "f": b"\f", "v": b"\v", "a": b"\a"}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        m = re.match(r"[0-7]{1,3}", text[i + 1:])
        if m:
            out.append(int(m.group(0), 8))
            i += 1 + len(m.group(0))
        else:
            out += simple[text[i + 1]]
            i += 2
    return out.decode("utf-8")


def gsf_value(printed):
    v = printed.rstrip("\n")
    assert v.startswith("\t= "), printed
    v = v[3:]
    if len(v) >= 2 and v[0] == '"' and v[-1] == '"':
        return unescape_c(v[1:-1])
    m = re.fullmatch(r"\(\((\w+)\*\) 0x[0-9a-f]+\)", v)
    if m:
        return {"gsf_type": m.group(1)}
    return v


def gsf_properties(file_name):
    names = [n for n in _gsf("listprops", file_name).split("\n") if n]
    return {n: gsf_value(_gsf("props", file_name, n)) for n in names}


READERS = {"olefile": olefile_properties, "gsf": gsf_properties}


def main(argv):
    if len(argv) != 2 or argv[0] not in READERS:
        print(__doc__, file=sys.stderr)
        return 2
    json.dump(READERS[argv[0]](argv[1]), sys.stdout, indent=1, ensure_ascii=False,
              sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
