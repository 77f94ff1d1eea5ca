#!/usr/bin/python3
"""Figures of the archiver on hostile archives (not a test): peak memory and
time of the host extraction tool on archives without a central directory
that are built to make the scan for local headers costly, against a normal
archive of about 100 MB, read through its central directory and by scanning.
Every run is bounded in memory and time, so that an old build that blows up
is reported as such instead of taking the machine.

  names    local headers every 30 bytes, each claiming a 65,535-byte name,
           stored, with the data descriptor flag
  chain    deflated headers with the data descriptor flag, each inside a
           stored block of the one before, the stream running on to the end
           of the file (more than 65,535 of them need ZIP64: refused)
  bomb     10 such headers before a deflated 1 GiB run of zeros that does
           not end (about 1 MB)

An old build is measured with --tool; keep its cases to those that end in
reasonable time (names-8M needs some 48 GB there, chain-8M some minutes).

usage: zip_hostile.py [--tool PATH] [--work DIR] [--timeout S] [--limit-mb MB] [CASE...]
CASE: names-300K names-800K names-8M chain-300K chain-800K chain-8M bomb
      normal-100M normal-100M-scanned (default: all). Without --tool, the
      Release host build in build/bench-host is made and used."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "updater", "zip"))
import make_fuzz_seeds  # noqa: E402  (the hostile shapes, as the fuzzer's seeds have them)
import zip_bench  # noqa: E402

MB = make_fuzz_seeds.MB
SIZES = {"300K": 300_000, "800K": 800_000, "8M": 8_000_000}


def bomb():
    return make_fuzz_seeds.bomb(1024)


def normal(work, scanned):
    """A product of 190 MB deflated at Info-ZIP's fastest level, as the product
    archives are made; scanned: written as a stream (a data descriptor after
    the data) and without its central directory."""
    source = os.path.join(work, "Torvane.exe")
    path = os.path.join(work, "normal-scanned.zip" if scanned else "normal.zip")
    if os.path.exists(path):
        return path
    if not os.path.exists(source):
        zip_bench.make_product(source, 190)
    if not scanned:
        subprocess.run(["zip", "-q", "-1", "-j", path, source], check=True)
        return path
    info = zipfile.ZipInfo("Torvane.exe")
    info.compress_type = zipfile.ZIP_DEFLATED
    with open(path, "wb") as f:
        with zipfile.ZipFile(make_fuzz_seeds.Unseekable(f), "w", compresslevel=1) as z:
            with open(source, "rb") as src, z.open(info, "w") as dst:
                shutil.copyfileobj(src, dst, MB)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[: data.rfind(b"PK\x01\x02")])
    return path


def archive(work, case):
    if case.startswith("normal"):
        return normal(work, case.endswith("scanned"))
    path = os.path.join(work, case + ".zip")
    if not os.path.exists(path):
        kind, _, size = case.partition("-")
        shapes = {"names": make_fuzz_seeds.overlapping_names, "chain": make_fuzz_seeds.chain}
        data = bomb() if kind == "bomb" else shapes[kind](SIZES[size])
        with open(path, "wb") as f:
            f.write(data)
    return path


def run(tool, path, out, timeout, limit):
    """Wall time, peak RSS and how the run ended, under a memory and a time limit."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    start = time.perf_counter()
    try:
        p = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", tool, path, out + "/"], capture_output=True,
                           text=True, errors="replace", timeout=timeout, preexec_fn=bounded)
    except subprocess.TimeoutExpired:
        return None, None, f"stopped after {timeout} s"
    elapsed = time.perf_counter() - start
    rss = [int(l.split()[1]) * 1024 for l in p.stderr.splitlines() if l.startswith("maxrss ")]
    lines = [l for l in (p.stdout + p.stderr).splitlines() if l and not l.startswith("maxrss ")]
    return elapsed, rss[-1] if rss else None, f"exit {p.returncode}: {lines[0][:70] if lines else ''}"


def main():
    cases = [f"{k}-{s}" for k in ("names", "chain") for s in SIZES] + ["bomb", "normal-100M", "normal-100M-scanned"]
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "bench-hostile"))
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--limit-mb", type=int, default=8192, help="address space of one run")
    ap.add_argument("cases", nargs="*", default=cases)
    args = ap.parse_args()
    tool = args.tool
    if not tool:
        build = os.path.join(ROOT, "build", "bench-host")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "zipforge_extract"], check=True,
                       stdout=subprocess.DEVNULL)
        tool = os.path.join(build, "updater", "zip", "zipforge_extract")
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "out")
    print(f"{'case':22} {'archive':>10} {'time':>9} {'peak RSS':>10}  end")
    for case in args.cases:
        path = archive(args.work, case)
        elapsed, rss, end = run(tool, path, out, args.timeout, args.limit_mb * MB)
        size = os.path.getsize(path)
        shown_time = f"{elapsed:.2f} s" if elapsed is not None else "-"
        shown_rss = f"{rss / MB:.1f} MB" if rss else "-"
        print(f"{case:22} {size / MB:8.2f} MB {shown_time:>9} {shown_rss:>10}  {end}", flush=True)
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
