#!/usr/bin/python3
"""Figures for a whole update (not a test): morvel2yenile under Wine installs
a product of about 200 MB from the stand-in SQL Server, timed from process
start to the product started, against its peers on the same data in the same
rounds: FreeTDS's own client fetching the same blob from the same server
(freebcp queryout with a raw format file, the fastest exact native fetch) and
Info-ZIP's `unzip -o` extracting the same archive. Also the updater's peak
working set (VmHWM of the Wine process that runs it) against the blob size,
and where its time goes (blob saved, temporary file written, moved over the
product).

    update_bench.py [--size-mb 200] [--rounds 5] [--work build/bench-update]
"""

import argparse
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import update_rig as rig

FORMAT_FILE = '8.0\n1\n1\tSYBBINARY\t0\t-1\t""\t1\t{column}\t""\n'  # the column's bytes, nothing else


def fmt_runs(values):
    return ", ".join(f"{v:.2f}" for v in values)


class Round:
    def __init__(self, work: Path, builds: rig.Builds, updater: rig.Updater, password: str):
        self.work, self.builds, self.updater, self.password = work, builds, updater, password
        self.format_file = work / "raw.fmt"
        self.format_file.write_text(FORMAT_FILE.format(column=rig.PROFILE.archive_column))
        self.archive_size = builds.archive.stat().st_size

    def native_fetch(self) -> float:
        out = self.work / "native" / "blob.bin"
        out.parent.mkdir(exist_ok=True)
        out.unlink(missing_ok=True)
        command = ["freebcp", rig.PROFILE.second_statement, "queryout", str(out), "-S",
                   f"127.0.0.1:{rig.SERVER_PORT}", "-U", "daimi", "-P", "-", "-D", "RS", "-f", str(self.format_file)]
        start = time.monotonic()
        done = subprocess.run(command, input=self.password + "\n", capture_output=True, text=True)
        elapsed = time.monotonic() - start
        if done.returncode != 0 or out.stat().st_size != self.archive_size:
            sys.exit(f"freebcp failed: {done.stdout}{done.stderr}")
        return elapsed

    def unzip(self) -> float:
        folder = self.work / "unzip"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        start = time.monotonic()
        done = subprocess.run(["unzip", "-o", "-q", str(self.builds.archive), "-d", str(folder)],
                              capture_output=True, text=True)
        elapsed = time.monotonic() - start
        if done.returncode != 0:
            sys.exit(f"unzip failed: {done.stdout}{done.stderr}")
        return elapsed

    def update(self) -> rig.RunTrace:
        folder, log = self.work / "run", self.work / "started.jsonl"
        self.updater.prepare(folder, self.builds)
        started, proc = self.updater.start(folder, log)
        trace = self.updater.watch(proc, started, folder, log, self.archive_size)
        product = folder / rig.PROFILE.exe
        state = self.builds.state_of(product)
        if trace.exit_code != 0 or trace.product_started is None or state != "new":
            sys.exit(f"the update failed: exit {trace.exit_code}, product {state}, "
                     f"started {trace.product_started is not None}")
        if rig.file_age(product) != rig.STORED_AGE:
            sys.exit("the new product does not carry the stored file age")
        return trace


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=200, help="payload after fakeproduct.exe")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", type=Path, default=rig.ROOT / "build" / "bench-update")
    parser.add_argument("--display", help="an X display to use instead of a new Xvfb")
    args = parser.parse_args()
    if missing := rig.missing_inputs():
        sys.exit(f"build the Windows tree first; missing: {', '.join(map(str, missing))}")

    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    builds = rig.make_builds(work / f"data-{args.size_mb}mb", args.size_mb)
    rig.write_table(work / "blobs.sqlite", builds.archive)
    password = rig.deployment_password()
    blob = builds.archive.stat().st_size
    product = builds.new_path.stat().st_size

    xvfb = rig.Xvfb(args.display)
    wine = rig.Wine(work.parent / "bench-update-prefix", xvfb.display)
    server = None
    try:
        wine.start()
        updater = rig.Updater(wine, work)
        server = rig.StandIn(work / "blobs.sqlite", password, work)
        bench = Round(work, builds, updater, password)
        bench.native_fetch(), bench.unzip(), bench.update()  # warm-up: page cache, Wine, server
        native, unzip, runs = [], [], []
        for n in range(args.rounds):
            native.append(bench.native_fetch())
            unzip.append(bench.unzip())
            runs.append(bench.update())
            print(f"round {n + 1}: freebcp {native[-1]:.2f} s, unzip {unzip[-1]:.2f} s, "
                  f"updater {runs[-1].exited:.2f} s (product started {runs[-1].product_started:.2f} s), "
                  f"peak {runs[-1].peak_rss / rig.MB:.1f} MB", flush=True)
    finally:
        if server:
            server.stop()
        wine.stop()
        xvfb.stop()
        for leftover in ("run", "unzip", "native"):
            shutil.rmtree(work / leftover, ignore_errors=True)

    med = statistics.median
    exited = [r.exited for r in runs]
    started = [r.product_started for r in runs]
    # The update is done when both have happened: the product runs and the updater has ended.
    done = [max(r.exited, r.product_started) for r in runs]
    peers = med(native) + med(unzip)
    peak = med([r.peak_rss for r in runs])
    goal_peak = 1.15 * blob + 48 * rig.MB

    print(f"\nproduct {product / rig.MB:.1f} MB, archive (blob) {blob / rig.MB:.1f} MB, "
          f"{args.rounds} rounds, medians")
    print(f"freebcp queryout (native fetch)   {med(native):7.2f} s   runs {fmt_runs(native)}")
    print(f"unzip -o                          {med(unzip):7.2f} s   runs {fmt_runs(unzip)}")
    print(f"sum of the peers                  {peers:7.2f} s")
    print(f"updater: process exited           {med(exited):7.2f} s   runs {fmt_runs(exited)}")
    print(f"updater: product started          {med(started):7.2f} s   runs {fmt_runs(started)}")
    print(f"updater: both (the update's time) {med(done):7.2f} s   runs {fmt_runs(done)}")
    print(f"ratio updater / peers             {med(done) / peers:7.2f}   (goal <= 1.30)")
    print(f"peak working set (VmHWM)          {peak / rig.MB:7.1f} MB = blob + {(peak - blob) / rig.MB:.1f} MB   "
          f"(goal <= {goal_peak / rig.MB:.1f} MB = 1.15 x blob + 48 MB)   runs "
          f"{', '.join(f'{r.peak_rss / rig.MB:.1f}' for r in runs)}")
    print("where the updater's time goes (medians, seconds from process start):")
    for label, key in (("blob file appears", "archive_seen"), ("blob saved whole", "archive_full"),
                       ("temporary file appears", "temp_seen"), ("temporary file moved", "temp_gone"),
                       ("process exited", "exited"), ("product started", "product_started")):
        values = [getattr(r, key) for r in runs if getattr(r, key) is not None]
        if values:
            print(f"  {label:26} {med(values):7.2f}")


if __name__ == "__main__":
    main()
