#!/usr/bin/python3
"""Writes the archiver's seed corpus (fuzz_corpus/): small archives of the
kinds the reader must handle, well-formed and odd. Run once; the files are
committed, and fuzz.sh adds whatever the fuzzer finds to its own work folder."""
import io
import os
import sys
import zipfile

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "fuzz_corpus")
os.makedirs(out, exist_ok=True)


def archive(members, compression=zipfile.ZIP_DEFLATED, stream=False, zip64=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in members:
            if stream or zip64:  # through a stream: sizes go after the data
                info = zipfile.ZipInfo(name)
                info.compress_type = compression
                with z.open(info, "w", force_zip64=zip64) as f:
                    f.write(data)
            else:
                z.writestr(name, data)
    return buf.getvalue()


product = b"MZ" + bytes(range(256)) * 4
seeds = {
    "deflated.zip": archive([("Torvane.exe", product)]),
    "stored.zip": archive([("Torvane.exe", product)], zipfile.ZIP_STORED),
    "folders.zip": archive([("bin/", b""), ("bin/Torvane.exe", product), ("Torvane.exe", b"root")]),
    "descriptor.zip": archive([("a.txt", b"a" * 300), ("b.txt", b"bee")], stream=True),
    "zip64.zip": archive([("Torvane.exe", product)], zip64=True),
    "traversal.zip": archive([("../x.exe", b"x"), ("C:/x.exe", b"x"), ("CON", b"x"), ("a/../../x", b"x")]),
    "oem.zip": archive([("\u00e7ay.exe", b"tea")]),
}
seeds["no_central_directory.zip"] = seeds["folders.zip"][: seeds["folders.zip"].rfind(b"PK\x01\x02")]
seeds["truncated.zip"] = seeds["deflated.zip"][:200]
seeds["empty_archive.zip"] = archive([])
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
