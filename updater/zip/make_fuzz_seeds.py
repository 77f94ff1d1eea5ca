#!/usr/bin/python3
"""Writes the archiver's seed corpus (fuzz_corpus/): small archives of the
kinds the reader must handle, well-formed, odd and hostile. Run once; the
files are committed, and fuzz.sh adds whatever the fuzzer finds to its own
work folder. bench/zip_hostile.py builds its hostile archives from the same
functions."""
import io
import os
import struct
import sys
import zipfile
import zlib

MB = 1 << 20


class Unseekable:
    """A stream that zipfile cannot seek back in: it then sets the data
    descriptor flag and writes sizes and CRC-32 after each member's data."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def archive(members, compression=zipfile.ZIP_DEFLATED, stream=False, zip64=False):
    buf = io.BytesIO()
    limit = zipfile.ZIP64_LIMIT
    if zip64:  # every size counts as large: ZIP64 extra fields, end record and locator
        zipfile.ZIP64_LIMIT = 0
    try:
        with zipfile.ZipFile(Unseekable(buf) if stream else buf, "w", compression) as z:
            for name, data in members:
                # A fixed date, so that the seeds come out the same each time.
                info = zipfile.ZipInfo(name, (2025, 1, 14, 13, 26, 40))
                info.external_attr = (0o40775 << 16 | 0x10) if name.endswith("/") else 0o600 << 16
                info.compress_type = compression
                z.writestr(info, data)
    finally:
        zipfile.ZIP64_LIMIT = limit
    return buf.getvalue()


# --- hostile shapes: no central directory, so that the reader scans --------

def local_header(flags, method, name_length, name=b""):
    return struct.pack("<IHHHIIIIHH", 0x04034B50, 20, flags, method, 0, 0, 0, 0, name_length, 0) + name


def overlapping_names(size):
    """Local headers every 30 bytes, each claiming a 65,535-byte name, stored,
    with the data descriptor flag: every name holds the headers after it."""
    header = local_header(0x08, 0, 0xFFFF)
    return header * (size // len(header))


def stored_block(content):
    return struct.pack("<BHH", 0, len(content), len(content) ^ 0xFFFF) + content


def chained_probes(count, tail=b""):
    """count deflated headers with the data descriptor flag; the data of each
    start with a stored block that holds the next header, and then run on
    into tail and to the end of the file, where no descriptor is."""
    header = local_header(0x08, 8, 1, b"a")
    return header + stored_block(header) * (count - 1) + tail


def chain(size):
    return chained_probes((size - 31) // 36 + 1)


def bomb(zeros_mb, count=10):
    """count chained headers before a deflated run of zeros that does not end."""
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(MB)
    run = b"".join(z.compress(zeros) for _ in range(zeros_mb)) + z.flush(zlib.Z_SYNC_FLUSH)
    return chained_probes(count, run)


def seeds():
    product = b"MZ" + bytes(range(256)) * 4
    s = {
        "deflated.zip": archive([("Torvane.exe", product)]),
        "stored.zip": archive([("Torvane.exe", product)], zipfile.ZIP_STORED),
        "folders.zip": archive([("bin/", b""), ("bin/Torvane.exe", product), ("Torvane.exe", b"root")]),
        "descriptor.zip": archive([("a.txt", b"a" * 300), ("b.txt", b"bee")], stream=True),
        "zip64.zip": archive([("Torvane.exe", product)], zip64=True),
        "traversal.zip": archive([("../x.exe", b"x"), ("C:/x.exe", b"x"), ("CON", b"x"), ("a/../../x", b"x")]),
        "oem.zip": archive([("\u00e7ay.exe", b"tea")]),
        "overlapping_names.zip": overlapping_names(140_000),
        "chained_probes.zip": chain(8_000),
        "bomb.zip": bomb(8),
    }
    s["no_central_directory.zip"] = s["folders.zip"][: s["folders.zip"].rfind(b"PK\x01\x02")]
    s["truncated.zip"] = s["deflated.zip"][:200]
    s["empty_archive.zip"] = archive([])
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_corpus")
    os.makedirs(out, exist_ok=True)
    written = seeds()
    for name, data in written.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(written)} seeds in {out}")


if __name__ == "__main__":
    main()
