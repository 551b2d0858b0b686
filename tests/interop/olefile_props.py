#!/usr/bin/env python3
"""Prints the property sets of a compound file as olefile reads them, as JSON: an independent
reader for our property-set decoder to be compared with.

Usage: olefile_props.py FILE

The output holds
- "metadata": olefile's named summary fields (title, author, keywords, dates, counts...) that
  the file sets, and
- "streams": for every stream whose name begins with 0x05, the properties of its first section
  by id (olefile reads no further section, so no dictionary and no user-defined properties).
Values as olefile gives them: 8-bit strings decoded with the set's code page (olefile drops
every zero byte from them, so a code-page-1200 string comes out as {"bytes": HEX} of what is
left); times as ISO 8601 UTC; the summary set's editing time (id 10) as whole seconds, as
olefile's metadata reports it; byte strings longer than 1024 bytes (a thumbnail) as their size
and SHA-256. A code page comes out signed, as olefile reads it (-535 is 65001, UTF-8).
"""
import datetime
import hashlib
import json
import sys

import olefile

SUMMARY_FMTID = "F29F85E0-4FF9-1068-AB91-08002B27B3D9"
EDIT_TIME = 10


def codec(codepage):
    codepage = (codepage or 1252) & 0xFFFF
    if codepage == 1200:
        return None  # olefile has already dropped the zero bytes of these strings
    return "utf-8" if codepage == 65001 else f"cp{codepage}"


def value(v, encoding):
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
        out[str(pid)] = value(props[pid], encoding)
    return {"fmtid": olefile.olefile._clsid(fmtid), "properties": out}


def properties(file_name):
    ole = olefile.OleFileIO(file_name)
    try:
        meta = ole.get_metadata()
        summary_codec = codec(meta.codepage)
        doc_codec = codec(meta.codepage_doc)
        metadata = {}
        for attr in meta.SUMMARY_ATTRIBS + meta.DOCSUM_ATTRIBS:
            v = getattr(meta, attr)
            if v is not None:
                metadata[attr] = value(v, summary_codec if attr in meta.SUMMARY_ATTRIBS else doc_codec)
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


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    json.dump(properties(argv[0]), sys.stdout, indent=1, ensure_ascii=False, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
