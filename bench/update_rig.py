"""The whole update of one large product, run for figures: morvel2yenile
(no stop-file wait) under Wine against the stand-in SQL Server, in fresh
folders that hold an older build of the product. Shared by update_bench.py
(speed against FreeTDS's own client and unzip) and kill_test.py (the updater
killed at random moments).

Everything lives under one work folder of its own: the generated product and
archive (kept between runs), the table, a copy of the updater (so that its
path names only our processes), the run folders. Wine runs in a prefix of its
own with its server kept alive, on an X display of its own unless one is
given.
"""

import hashlib
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
# The end-to-end harness's Wine driver and paths (E2E_BUILD_DIR names another
# Windows build folder).
from conftest import (BUILD, HELPERS, PYTHON, SERVER_PORT, SERVER_SCRIPT, ToolError, Wine, Xvfb,  # noqa: E402
                      port_is_free, win_path)
from updaters import ALREADY_INSTALLED, STORED_AGE, UPDATERS, file_age  # noqa: E402,F401 (the scripts use them)

UPDATER_EXE = BUILD / "updater" / "products" / "morvel2yenile.exe"
PASSWORD_TOOL = ROOT / "build" / "host" / "tests" / "print_password"
PROFILE = UPDATERS["morvel2yenile"]
MB = 1 << 20
OLD_MTIME = 1577880000  # 2020-01-01: the old build is older than anything stored


def missing_inputs():
    """What must be built before the rig can run, as a list of paths."""
    needed = [UPDATER_EXE, HELPERS / "fakeproduct.exe", HELPERS / "wintool.exe", SERVER_SCRIPT]
    return [p for p in needed if not p.exists()]


def deployment_password() -> str:
    if not PASSWORD_TOOL.exists():
        subprocess.run(["cmake", "--build", str(ROOT / "build" / "host"), "--target", "print_password"],
                       capture_output=True)
    return subprocess.run([str(PASSWORD_TOOL)], capture_output=True, text=True, check=True).stdout.strip()


def sha256(path: Path) -> Optional[str]:
    if not path.exists():
        return None
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MB):
            h.update(chunk)
    return h.hexdigest()


# --- the product and its archive ------------------------------------------------------

def _write_payload(out, size: int):
    """Half log-like text that deflates well, half pseudo-random bytes
    (seeded, so every run sees the same archive)."""
    line = b"2025-01-14 13:26:40 INFO request %07d served in 12 ms from cache node %05d\r\n"
    text_left = size // 2
    k = 0
    while text_left > 0:
        block = b"".join(line % (k + i, (k * 7919 + i) % 100000) for i in range(MB // 64))
        out.write(block[:text_left])
        text_left -= min(len(block), text_left)
        k += MB // 64
    rng = random.Random(size)
    random_left = size - size // 2
    while random_left > 0:
        n = min(MB, random_left)
        out.write(rng.randbytes(n))
        random_left -= n


@dataclass
class Builds:
    """The old build (in the folder before the update) and the new one (in the
    archive), by content hash."""
    old: bytes
    new_path: Path
    new_hash: str
    archive: Path

    def state_of(self, path: Path) -> str:
        """"old", "new", "missing" or "other" for the product file at path."""
        if not path.exists():
            return "missing"
        size = path.stat().st_size
        if size == len(self.old) and path.read_bytes() == self.old:
            return "old"
        if size == self.new_path.stat().st_size and sha256(path) == self.new_hash:
            return "new"
        return "other"


def make_builds(data_dir: Path, size_mb: int) -> Builds:
    """fakeproduct.exe followed by size_mb of payload, zipped with deflate
    under the product's name; generated once per size and kept."""
    data_dir.mkdir(parents=True, exist_ok=True)
    fake = (HELPERS / "fakeproduct.exe").read_bytes()
    new_path = data_dir / PROFILE.exe
    archive = data_dir / PROFILE.archive
    stamp = data_dir / "made-from"
    source = f"{sha256(HELPERS / 'fakeproduct.exe')} {size_mb}"
    if not (archive.exists() and new_path.exists() and stamp.exists() and stamp.read_text() == source):
        for p in (archive, new_path, stamp):
            p.unlink(missing_ok=True)
        with open(new_path, "wb") as out:
            out.write(fake)
            _write_payload(out, size_mb * MB)
            out.write(b"\0build:new")  # Windows loads a PE file with bytes appended
        # Info-ZIP's fastest deflate level, as product archives are made.
        subprocess.run(["zip", "-q", "-1", "-j", str(archive), str(new_path)], check=True)
        stamp.write_text(source)
    return Builds(fake + b"\0build:old", new_path, sha256(new_path), archive)


def write_table(db_path: Path, archive: Path):
    """Table `blobs` with the product's row; the archive goes in through
    SQLite's blob handle, never whole in memory."""
    db_path.unlink(missing_ok=True)
    size = archive.stat().st_size
    db = sqlite3.connect(db_path)
    with db:
        db.execute(f"create table blobs ({PROFILE.version_column} int, {PROFILE.age_column} int, "
                   f"{PROFILE.archive_column} blob)")
        db.execute("insert into blobs values (?, ?, zeroblob(?))", (PROFILE.version, STORED_AGE, size))
    with db.blobopen("blobs", PROFILE.archive_column, 1) as blob, open(archive, "rb") as f:
        while chunk := f.read(4 * MB):
            blob.write(chunk)
    db.commit()
    db.close()


# --- display, Wine and the server ---------------------------------------------------------

class StandIn:
    """tools/tds_server.py on the updaters' compiled-in port. The port is
    shared with other test runs on this machine: wait until it is free."""

    def __init__(self, db: Path, password: str, log_dir: Path, wait_for_port=600):
        end = time.monotonic() + wait_for_port
        while True:
            if port_is_free():
                self.proc = subprocess.Popen(
                    [PYTHON, str(SERVER_SCRIPT), "--host", "127.0.0.1", "--port", str(SERVER_PORT), "--db", str(db),
                     "--user", "daimi", "--database", "RS"],
                    env={**os.environ, "TDS_SERVER_PASSWORD": password}, stdout=subprocess.PIPE,
                    stderr=open(log_dir / "tds_server.stderr", "ab"))
                line = self.proc.stdout.readline().decode()
                if line.startswith("listening on"):
                    return
                self.proc.wait()  # lost the port to someone else: wait again
            if time.monotonic() > end:
                raise RuntimeError(f"port {SERVER_PORT} stayed busy for {wait_for_port} s")
            time.sleep(1)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


# --- one run of the updater ------------------------------------------------------------------

def vm_hwm(pid: int) -> Optional[int]:
    """The process's peak resident set in bytes (VmHWM), None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


@dataclass
class RunTrace:
    """What one watched run showed, in seconds from its start."""
    exit_code: Optional[int] = None
    exited: Optional[float] = None
    product_started: Optional[float] = None      # the fakeproduct log line appeared
    peak_rss: int = 0                               # VmHWM of the Wine process running the updater
    archive_seen: Optional[float] = None            # the blob's file appeared
    archive_full: Optional[float] = None            # ... and reached the blob's size
    temp_seen: Optional[float] = None               # the archiver's temporary file appeared
    temp_gone: Optional[float] = None               # ... and was moved over the product


class Updater:
    """The updater copied under the work folder, so that its path (which Wine
    shows as the process's command line) names only our runs."""

    def __init__(self, wine: Wine, work: Path):
        self.wine = wine
        bin_dir = work / "bin"
        bin_dir.mkdir(parents=True, exist_ok=True)
        self.exe = bin_dir / PROFILE.program
        shutil.copyfile(UPDATER_EXE, self.exe)

    def prepare(self, folder: Path, builds: Builds):
        """A fresh run folder holding the old build, dated long ago."""
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True)
        product = folder / PROFILE.exe
        product.write_bytes(builds.old)
        os.utime(product, (OLD_MTIME, OLD_MTIME))

    def start(self, folder: Path, log: Path, stderr: Optional[Path] = None):
        """Starts a run in `folder`; the product it starts logs to `log`, and
        Wine's own complaints (a loader that fails) go to `stderr` if given."""
        log.unlink(missing_ok=True)
        with open(stderr or os.devnull, "wb") as err:
            started = time.monotonic()
            return started, self.wine.popen([self.exe], cwd=folder, extra_env={"FAKEPRODUCT_LOG": win_path(log)},
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def pids(self):
        """Unix pids of the Wine processes running our copy of the updater."""
        found = subprocess.run(["pgrep", "-f", str(self.exe)], capture_output=True, text=True).stdout.split()
        return [int(p) for p in found if int(p) != os.getpid()]

    def watch(self, proc, started: float, folder: Path, log: Path, archive_size: int, timeout=600,
              interval=0.01) -> RunTrace:
        """Follows a run to its end: exit, product start, peak memory, and when
        the archive and the temporary file grew and went."""
        trace = RunTrace()
        archive = folder / PROFILE.archive
        end = started + timeout
        while True:
            now = time.monotonic() - started
            rss = vm_hwm(proc.pid)
            if rss:
                trace.peak_rss = max(trace.peak_rss, rss)
            if trace.archive_seen is None and archive.exists():
                trace.archive_seen = now
            if trace.archive_full is None and archive.exists() and archive.stat().st_size >= archive_size:
                trace.archive_full = now
            temp = any(p.name.startswith("~zf") for p in folder.iterdir())
            if temp and trace.temp_seen is None:
                trace.temp_seen = now
            if trace.temp_seen is not None and not temp and trace.temp_gone is None:
                trace.temp_gone = now
            if trace.product_started is None and log.exists() and log.stat().st_size > 0:
                trace.product_started = now
            if trace.exited is None and proc.poll() is not None:
                trace.exited, trace.exit_code = now, proc.returncode
            if trace.exited is not None and trace.product_started is not None:
                return trace
            if trace.exited is not None and trace.exit_code != 0:
                return trace
            if trace.exited is not None and now - trace.exited > 10:
                return trace  # the product never started
            if time.monotonic() > end:
                raise RuntimeError(f"the updater still runs after {timeout} s in {folder}")
            time.sleep(interval)

    def box_or_exit(self, proc, timeout=120):
        """Waits for the run to end or to show a message box; returns
        ("exit", code) or ("box", box)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if proc.poll() is not None:
                return "exit", proc.returncode
            try:
                boxes = self.wine.tool("boxes", "--exe", win_path(self.exe))
            except ToolError:
                boxes = []
            if boxes:
                return "box", boxes[0]
            time.sleep(0.2)
        raise RuntimeError(f"the updater neither ended nor showed a box in {timeout} s")

    def click(self, box, button="OK"):
        self.wine.tool("click", "--hwnd", box["hwnd"], "--button", button)

    def kill(self, proc):
        """SIGKILL to the Wine process that runs the updater; Wine's server
        sees it die as Windows sees a killed process. The pid we started is
        that process (wine execs its loader): it is signalled before the
        search for others, which takes milliseconds."""
        for pid in (proc.pid, *self.pids()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait(30)


def product_age_via_windows(wine: Wine, path: Path) -> int:
    return wine.tool("fileage", win_path(path))["age"]


