#!/usr/bin/python3
"""Times ZipForge1's extraction of a product of about 200 MB against Info-ZIP's
unzip on the same archive, on the host and (under Wine) in the Windows build,
and measures the extraction's peak memory above a baseline run on a tiny
archive. Called by zip_bench.sh, which builds the tools first.

usage: zip_bench.py WORKDIR HOST_TOOL [WINDOWS_TOOL WINE_RUN] [RUNS]"""
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

MB = 1 << 20


def make_product(path, size_mb=200):
    """Alternating 1 MB blocks: log-like text that deflates well, and random bytes."""
    line = b"2025-01-14 13:26:40 INFO request served in 12 ms from cache node %05d\r\n"
    with open(path, "wb") as f:
        for i in range(size_mb):
            if i % 2:
                f.write(os.urandom(MB))
            else:
                block = b"".join(line % ((i * 7919 + k) % 100000) for k in range(MB // len(line) + 1))
                f.write(block[:MB])


def make_archives(work):
    product = os.path.join(work, "Torvane.exe")
    archive = os.path.join(work, "Torvane.zip")
    tiny = os.path.join(work, "tiny.zip")
    if not os.path.exists(archive):
        make_product(product)
        # Info-ZIP's fastest level, as the product archives are made.
        subprocess.run(["zip", "-q", "-1", "-j", archive, product], check=True)
        os.remove(product)
    if not os.path.exists(tiny):
        with zipfile.ZipFile(tiny, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("Torvane.exe", b"MZ")
    return archive, tiny


def run(cmd):
    """Wall time, peak RSS in bytes as /usr/bin/time reports it (measured from a
    small parent: the kernel keeps a forked Python's high-water mark across
    exec), and standard output."""
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "maxrss %M"] + cmd, capture_output=True, text=True,
                       errors="replace")
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr}{p.stdout}")
    rss = [int(l.split()[1]) for l in p.stderr.splitlines() if l.startswith("maxrss ")]
    return elapsed, rss[-1] * 1024, p.stdout


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def peak_working_set(out):
    for line in out.splitlines():
        if line.startswith("peak working set"):
            return int(line.split()[3])
    return None


def median(values):
    return statistics.median(values)


def main():
    work = sys.argv[1]
    host_tool = sys.argv[2]
    win_tool = sys.argv[3] if len(sys.argv) > 4 else None
    wine_run = sys.argv[4] if len(sys.argv) > 4 else None
    runs = int(sys.argv[-1]) if sys.argv[-1].isdigit() else 5
    os.makedirs(work, exist_ok=True)
    archive, tiny = make_archives(work)
    print(f"archive {os.path.getsize(archive) / MB:.1f} MB, member 200.0 MB, {runs} runs each")

    out_dir = os.path.join(work, "out")
    times = {"unzip": [], "host": [], "wine": []}
    rss = {"host": [], "host_base": [], "wine": [], "wine_base": []}
    wine_start = []
    for _ in range(runs):
        t, _, _ = run(["unzip", "-o", "-q", archive, "-d", fresh(out_dir)])
        times["unzip"].append(t)
        t, peak, _ = run([host_tool, archive, fresh(out_dir) + "/", "Torvane.exe"])
        times["host"].append(t)
        rss["host"].append(peak)
        _, peak, _ = run([host_tool, tiny, fresh(out_dir) + "/", "Torvane.exe"])
        rss["host_base"].append(peak)
        if win_tool:
            win_out = "Z:" + fresh(out_dir).replace("/", "\\") + "\\"
            t, _, out = run([wine_run, win_tool, "Z:" + archive.replace("/", "\\"), win_out, "Torvane.exe"])
            times["wine"].append(t)
            rss["wine"].append(peak_working_set(out))
            t, _, out = run([wine_run, win_tool, "Z:" + tiny.replace("/", "\\"), win_out, "Torvane.exe"])
            wine_start.append(t)
            rss["wine_base"].append(peak_working_set(out))
    shutil.rmtree(out_dir, ignore_errors=True)

    unzip = median(times["unzip"])
    print(f"unzip -o            median {unzip:.3f} s   runs {' '.join(f'{t:.3f}' for t in times['unzip'])}")
    host = median(times["host"])
    print(f"zipforge (host)     median {host:.3f} s   runs {' '.join(f'{t:.3f}' for t in times['host'])}")
    print(f"  ratio host/unzip  {host / unzip:.2f}   (goal <= 1.0)")
    above = median(rss["host"]) - median(rss["host_base"])
    print(f"  peak RSS {median(rss['host']) / MB:.1f} MB, baseline {median(rss['host_base']) / MB:.1f} MB,"
          f" above baseline {above / MB:.1f} MB   (goal < 16 MB)")
    if win_tool:
        wine = median(times["wine"])
        print(f"zipforge (Wine)     median {wine:.3f} s   runs {' '.join(f'{t:.3f}' for t in times['wine'])}")
        print(f"  ratio Wine/unzip  {wine / unzip:.2f}   (goal <= 1.3; includes Wine's process start,"
              f" median {median(wine_start):.3f} s for the tiny archive)")
        above = median(rss["wine"]) - median(rss["wine_base"])
        print(f"  peak working set {median(rss['wine']) / MB:.1f} MB, baseline {median(rss['wine_base']) / MB:.1f} MB,"
              f" above baseline {above / MB:.1f} MB   (goal < 16 MB)")


if __name__ == "__main__":
    main()
