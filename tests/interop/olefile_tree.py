#!/usr/bin/env python3
"""Prints a compound file's tree in the shape of `stgtool tree --json [--sha256]`, as olefile
reads it: an independent reader to compare ours with.

Usage: olefile_tree.py [--sha256] FILE
       olefile_tree.py --lines FILE   one line per element, for programs without a JSON
                                      reader: KIND SIZE SHA256 PATH, where PATH is each
                                      name's UTF-8 in hex, joined by '/' ("-" for the root)
"""
import hashlib
import json
import sys

import olefile


def clsid_text(entry):
    # olefile gives '' for the all-zero CLSID, else upper-case hex in the usual grouping.
    return entry.clsid.upper() if entry.clsid else ""


def element(ole, entry, path, sha):
    is_storage = entry.entry_type in (olefile.STGTY_STORAGE, olefile.STGTY_ROOT)
    item = {
        "path": path,
        "kind": "storage" if is_storage else "stream",
        "size": 0 if is_storage else entry.size,
        "clsid": clsid_text(entry),
        "state_bits": entry.dwUserFlags,
        "ctime": entry.createTime,
        "mtime": entry.modifyTime,
    }
    if sha and not is_storage:
        item["sha256"] = hashlib.sha256(ole.openstream(path).read()).hexdigest()
    return item


def walk(ole, entry, path, sha, out):
    for kid in entry.kids:
        kid_path = path + [kid.name]
        out.append(element(ole, kid, kid_path, sha))
        if kid.entry_type == olefile.STGTY_STORAGE:
            walk(ole, kid, kid_path, sha, out)


def tree(file_name, sha=False):
    ole = olefile.OleFileIO(file_name)
    try:
        elements = [element(ole, ole.root, [], sha)]
        walk(ole, ole.root, [], sha, elements)
        return {"version": ole.dll_version, "sector_size": ole.sector_size, "elements": elements}
    finally:
        ole.close()


def main(argv):
    sha = "--sha256" in argv or "--lines" in argv
    names = [a for a in argv if a not in ("--sha256", "--lines")]
    if len(names) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    if "--lines" in argv:
        for e in tree(names[0], sha)["elements"]:
            path = "/".join(p.encode("utf-8").hex() for p in e["path"]) or "-"
            print(e["kind"], e["size"], e.get("sha256", "-"), path)
        return 0
    json.dump(tree(names[0], sha), sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
