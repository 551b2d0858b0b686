"""Hand-built property-set streams for the tool's tests: values byte by byte, sections and
offsets laid out here. Mirrors tests/property-sets/set_builder.h for the Python tests."""
import struct
import uuid

SUMMARY = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9")
DOC_SUMMARY = uuid.UUID("D5CDD502-2E9C-101B-9397-08002B2CF9AE")
USER_DEFINED = uuid.UUID("D5CDD505-2E9C-101B-9397-08002B2CF9AE")


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def val(vt, data):
    """A value as stored: type word, padding, data padded to 4."""
    return pad4(struct.pack("<HH", vt, 0) + data)


def lpstr(text, encoding="cp1252"):
    raw = text.encode(encoding) + b"\0"
    return val(0x1E, struct.pack("<I", len(raw)) + raw)


def lpwstr(text):
    raw = text.encode("utf-16-le") + b"\0\0"
    return val(0x1F, struct.pack("<I", len(raw) // 2) + raw)


def i4(n):
    return val(0x03, struct.pack("<i", n))


def i2(n):
    return val(0x02, struct.pack("<h", n))


def filetime(ticks):
    return val(0x40, struct.pack("<Q", ticks))


def dictionary(names, encoding="cp1252"):
    """Id 0: count, then id, length and name (no type word)."""
    out = struct.pack("<I", len(names))
    for pid, name in names.items():
        raw = name.encode(encoding) + b"\0"
        out += struct.pack("<II", pid, len(raw)) + raw
    return pad4(out)


def build(sections):
    """sections: [(fmtid UUID, [(id, stored value bytes), ...]), ...]"""
    bodies = []
    for _, props in sections:
        at = 8 + 8 * len(props)
        plist, values = b"", b""
        for pid, value in props:
            plist += struct.pack("<II", pid, at + len(values))
            values += value
        body = plist + values
        bodies.append(struct.pack("<II", 8 + len(body), len(props)) + body)
    head = struct.pack("<HHI", 0xFFFE, 0, 0x00020006) + b"\0" * 16 + struct.pack("<I", len(sections))
    offset = len(head) + 20 * len(sections)
    for (fmtid, _), body in zip(sections, bodies):
        head += fmtid.bytes_le + struct.pack("<I", offset)
        offset += len(body)
    return head + b"".join(bodies)


def document_sets():
    """A summary set and a document summary set with user-defined properties, as a word
    processor writes them."""
    summary = build([(SUMMARY, [
        (1, i2(1252)),
        (2, lpstr("Annual report")),
        (4, lpstr("Jane Doe")),
        (5, lpstr("finance; 2024")),
        (10, filetime(54000000000)),
        (12, filetime(133590384000000000)),
        (14, i4(12)),
    ])])
    headings = struct.pack("<I", 2) + lpstr("Title") + i4(1)
    doc = build([
        (DOC_SUMMARY, [(1, i2(1252)), (15, lpstr("ACME Café")), (12, val(0x100C, headings))]),
        (USER_DEFINED, [(1, i2(1252)), (0, dictionary({2: "Project"})), (2, lpstr("Apollo"))]),
    ])
    return summary, doc
