"""Saves one large blob from the stand-in server twice per round: once with
FreeTDS's own command-line client (freebcp, native format) and once through
the updaters' data-access layer under Wine (db_fetch.exe); prints the median
times and db_fetch's peak working set against the blob's size.

    db_bench.py --fetch PATH/db_fetch.exe [--size-mb 256] [--rounds 5]
"""
import argparse
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "server"))
from tdsserver_fixture import start_server  # noqa: E402

PASSWORD = "Bench7x204"


def make_database(path, size):
    """One row whose archive column holds `size` pseudo-random bytes, written
    through SQLite's blob handle so that the script never holds it whole."""
    db = sqlite3.connect(path)
    db.execute("create table blobs (QZFayl BLOB)")
    db.execute("insert into blobs values (zeroblob(?))", (size,))
    db.commit()
    rng = random.Random(256)
    with db.blobopen("blobs", "QZFayl", 1) as blob:
        for offset in range(0, size, 1 << 20):
            blob.write(rng.randbytes(min(1 << 20, size - offset)))
    db.commit()
    db.close()


def timed(command, env, work):
    """Runs a command to its end; returns the seconds it took and its output.
    The output goes through a file: a Wine process may leave helpers behind
    that would keep a pipe open."""
    log = work / "output.txt"
    with log.open("w+") as out:
        start = time.monotonic()
        code = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT).returncode
        elapsed = time.monotonic() - start
        out.seek(0)
        text = out.read()
    if code != 0:
        raise SystemExit(f"{command[0]} failed:\n{text}")
    return elapsed, text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fetch", required=True, type=Path)
    parser.add_argument("--size-mb", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    size = args.size_mb << 20

    with tempfile.TemporaryDirectory(prefix="db_bench.") as tmp:
        work = Path(tmp)
        make_database(work / "blobs.sqlite", size)
        with start_server(work, password=PASSWORD, db_path=work / "blobs.sqlite") as server:
            port = server.port
            # freebcp names a server section; this file gives it the stand-in.
            conf = work / "freetds.conf"
            conf.write_text(f"[bench]\n\thost = 127.0.0.1\n\tport = {port}\n\ttds version = 7.4\n")
            native_env = dict(os.environ, FREETDSCONF=str(conf))
            native = [
                "freebcp", "select QZFayl from blobs", "queryout", str(work / "native.bin"),
                "-S", "bench", "-U", "daimi", "-P", PASSWORD, "-D", "RS", "-n"]
            wine_env = dict(os.environ, DB_PASSWORD=PASSWORD)
            layer = [str(ROOT / "tools" / "wine-run"), str(args.fetch), f"127.0.0.1,{port}",
                     "select QZFayl from blobs", "QZFayl", "Z:" + str(work / "layer.bin").replace("/", "\\")]

            timed(layer, wine_env, work)  # warms the Wine prefix and the page cache
            native_times, layer_times, inner_times, peaks = [], [], [], []
            for _ in range(args.rounds):
                elapsed, _ = timed(native, native_env, work)
                native_times.append(elapsed)
                elapsed, out = timed(layer, wine_env, work)
                layer_times.append(elapsed)
                fields = dict(item.split("=") for item in out.split())
                inner_times.append(float(fields["seconds"]))
                peaks.append(int(fields["peak_working_set"]))
                if (work / "layer.bin").stat().st_size != size:
                    raise SystemExit("db_fetch wrote a file of the wrong size")

    native_s = statistics.median(native_times)
    layer_s = statistics.median(layer_times)
    inner_s = statistics.median(inner_times)
    peak = statistics.median(peaks)
    mb = 1 << 20
    print(f"blob {args.size_mb} MB, {args.rounds} rounds, medians")
    print(f"freebcp (native FreeTDS client)  {native_s:7.2f} s   runs {', '.join(f'{t:.2f}' for t in native_times)}")
    print(f"db_fetch.exe under Wine          {layer_s:7.2f} s   runs {', '.join(f'{t:.2f}' for t in layer_times)}")
    print(f"  of which inside the program    {inner_s:7.2f} s")
    print(f"time ratio layer/native          {layer_s / native_s:7.2f}   (goal <= 1.30)")
    print(f"peak working set                 {peak / mb:7.1f} MB = {peak / size:.3f} x blob"
          f"   (goal <= {(1.15 * size + 32 * mb) / mb:.1f} MB = 1.15 x blob + 32 MB)")


if __name__ == "__main__":
    main()
