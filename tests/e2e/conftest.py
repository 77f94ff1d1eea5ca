"""The end-to-end harness: the real updaters under Wine, against the stand-in
SQL Server, in fresh working folders, driven through wintool.exe.

Session: an X display (Xvfb unless DISPLAY works), the Wine prefix
build/wine-prefix with its server kept alive, the built programs and helpers,
the deployment password. Per test: a working folder, table `blobs`, the
stand-in server on 127.0.0.1 at the build's port, runs of an updater (as root or as the
unprivileged user updtest), file holders and a drive letter; every Windows
process a test started is killed at its end.

The user updtest may be unable to enter the checkout (under root's home, or
in a `mktemp -d` folder): its prefix and copies of the programs it runs lie
in a folder of its own, and the working folders under /tmp.

Paths can be redirected with E2E_BUILD_DIR (the Windows build folder),
E2E_HELPERS_DIR, E2E_WINEPREFIX and E2E_WINEPREFIX_UPDTEST.
"""

import filecmp
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "server"))
from tdsserver_fixture import read_query_log  # noqa: E402
from updaters import product_build, write_blobs  # noqa: E402

BUILD = Path(os.environ.get("E2E_BUILD_DIR", ROOT / "build" / "windows"))
HELPERS = Path(os.environ.get("E2E_HELPERS_DIR", BUILD / "tests" / "helpers"))
PREFIX = Path(os.environ.get("E2E_WINEPREFIX", ROOT / "build" / "wine-prefix"))
UNPRIVILEGED = "updtest"
SERVER_SCRIPT = ROOT / "tools" / "tds_server.py"
PYTHON = "/usr/bin/python3"


def deployment_setting(name, default=None):
    """A build setting as the Windows build was configured with it."""
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
    return default


# The programs talk to the port they were built with.
SERVER_PORT = int(deployment_setting("UPDATER_SERVER_PORT", "14330"))

TIMEOUT = 30  # seconds for anything a test waits for
PRODUCT_LOG = "started.jsonl"  # in the case's folder: what the started products wrote


# ./build.sh test (and so CI) sets this: there a missing piece is a failure,
# not a skip. A developer running one suite by hand may still skip.
REQUIRE_ALL = os.environ.get("UPDATER_REQUIRE_ALL") == "1"


def missing(what: str):
    """Ends the test for want of `what`: fails where every piece must be there, else skips."""
    if REQUIRE_ALL:
        pytest.fail(f"missing: {what}", pytrace=False)
    pytest.skip(f"missing: {what}")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a case that waits for a 3-second stop-file pause or more")


def win_path(path) -> str:
    """The Windows name of a host path under Wine's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def stop_process(proc, gently=None):
    """Ends a child process: `gently` first (a signal), then kill."""
    if proc.poll() is not None:
        return
    if gently is not None:
        proc.send_signal(gently)
        try:
            proc.wait(10)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()


def poll(check, timeout=TIMEOUT, interval=0.1, what="condition"):
    """Calls check() until it returns something true; returns that."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


# --- display ------------------------------------------------------------------------

def _display_works(display):
    number = display.lstrip(":").split(".")[0]
    if shutil.which("xdpyinfo"):
        return subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode == 0
    return number.isdigit() and Path(f"/tmp/.X11-unix/X{number}").exists()


class Xvfb:
    """An X display of our own, or the one given. Xvfb picks a free number
    itself and tells it on a pipe, so two runs never race for one number."""

    def __init__(self, display: Optional[str] = None):
        self.proc = None
        self.display = display
        if display:
            return
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as answer:
            number = answer.readline().strip()
        if not number.isdigit():
            self.stop()
            raise RuntimeError("no X display could be started")
        self.display = f":{number}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture(scope="session")
def display():
    current = os.environ.get("DISPLAY")
    if current and _display_works(current):
        yield current
        return
    try:
        xvfb = Xvfb()
    except (OSError, RuntimeError) as e:
        missing(f"an X display ({e})")
    try:
        yield xvfb.display
    finally:
        xvfb.stop()


# --- Wine -----------------------------------------------------------------------------

class ToolError(AssertionError):
    pass


class Wine:
    """One Wine prefix with its server, as root or as another user."""

    def __init__(self, prefix: Path, display: str, user: str = None, home: str = None, programs: Path = None):
        self.prefix = prefix
        self.display = display
        self.user = user
        self.home = home
        self.programs = programs  # where another user's copies of the programs lie

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "DISPLAY": self.display,
            "LANG": "C.UTF-8",
            "HOME": self.home or os.environ.get("HOME", "/root"),
        }
        if "TZ" in os.environ:
            env["TZ"] = os.environ["TZ"]
        env.update(extra or {})
        return env

    def argv(self, program, args, extra_env=None):
        """The command line that runs `program` (wine, wineboot, wineserver)."""
        if self.user is None:
            return [program, *args]
        env = [f"{k}={v}" for k, v in self.env(extra_env).items()]
        # setpriv and env exec in place (runuser would fork), so the process
        # started is the one that runs the program: its id is the one the
        # program's database login carries.
        return ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--init-groups", "--",
                "env", "-i", *env, program, *args]

    def reachable(self, exe: Path) -> Path:
        """`exe`, or for another user a copy in its own folder (it may be
        unable to enter the checkout)."""
        if self.programs is None:
            return exe
        copy = self.programs / exe.name
        if not (copy.exists() and filecmp.cmp(exe, copy, shallow=False)):
            staged = copy.with_name(copy.name + ".new")
            shutil.copy2(exe, staged)
            staged.replace(copy)  # a copy still running keeps its old file
        return copy

    def popen(self, args, cwd=None, extra_env=None, **kw):
        return subprocess.Popen(self.argv("wine", [str(a) for a in args], extra_env), cwd=cwd,
                                env=self.env(extra_env), **kw)

    def run(self, program, *args, timeout=TIMEOUT):
        # No pipes: a wineserver started on the way would inherit them and
        # keep them open long after this command has ended.
        return subprocess.run(self.argv(program, [str(a) for a in args]), env=self.env(), timeout=timeout,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        if not (self.prefix / "system.reg").exists():
            self.prefix.mkdir(parents=True, exist_ok=True)
            self.run("wineboot", "-i", timeout=180)
        self.run("wineserver", "-p")
        # Starts Wine's own services now, without any of our pipes to inherit.
        self.run("wine", self.reachable(HELPERS / "wintool.exe"), "ps", timeout=120)
        # Without a window manager, Wine waits 2 s for the manager to withdraw
        # each managed window that a process destroys, so every run would end
        # seconds late. Unmanaged windows are drawn the same on Xvfb.
        self.run("wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f")

    def stop(self):
        self.run("wineserver", "-k")

    def tool(self, *args, timeout=TIMEOUT):
        """Runs wintool.exe and returns its JSON answer."""
        wintool = self.reachable(HELPERS / "wintool.exe")
        # Files, not pipes: a Wine service started on the way would inherit a
        # pipe and hold it open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(self.argv("wine", [str(wintool), *[str(a) for a in args]]), env=self.env(),
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout + 10)
            out.seek(0)
            err.seek(0)
            if done.returncode != 0:
                raise ToolError(f"wintool {' '.join(map(str, args))}: exit {done.returncode}: "
                                f"{err.read().decode('utf-8', 'replace').strip()}")
            return json.loads(out.read().decode("utf-8", "replace"))

    def kill_under(self, *win_prefixes):
        """Ends every Windows process whose image lies under one of the paths."""
        if win_prefixes:
            try:
                self.tool("kill", "--under", "|".join(win_prefixes), timeout=10)
            except (ToolError, subprocess.TimeoutExpired):
                pass


def _require(path: Path, what: str):
    if not path.exists():
        missing(f"{what} (not built: {path})")
    return path


@pytest.fixture(scope="session")
def wine(display):
    _require(HELPERS / "wintool.exe", "wintool.exe")
    w = Wine(PREFIX, display)
    w.start()
    yield w
    w.stop()


def _own_folder(path: Path, user: str, mode: int):
    """`path` as a real folder (no symbolic link) owned by `user`, with `mode`."""
    path.mkdir(mode=mode, exist_ok=True)
    if path.is_symlink() or not path.is_dir():
        raise AssertionError(f"{path} is not a folder of its own")
    shutil.chown(path, user, user)
    path.chmod(mode)
    return path


def _forget_gone_checkouts(home: Path):
    """Removes the user's folders of checkouts that are gone (as a CI clone in
    a temporary folder is): a Wine prefix takes some 700 MB."""
    for folder in home.glob("updaters-e2e-*"):
        mark = folder / "checkout"
        if mark.is_file() and not Path(mark.read_text()).is_dir():
            shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def wine_unprivileged(display):
    """Wine as the user updtest, with its own prefix: a read-only file stays
    read-only for it (as root, Wine opens it for writing). Its prefix and the
    programs it runs lie in a folder of its home, one per checkout (named
    after the checkout's path), kept between runs while the checkout is there."""
    if os.geteuid() != 0:
        missing("root privilege, to run programs as another user")
    _require(HELPERS / "wintool.exe", "wintool.exe")
    if subprocess.run(["id", UNPRIVILEGED], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-m", UNPRIVILEGED], check=True, capture_output=True)
    home = Path(pwd.getpwnam(UNPRIVILEGED).pw_dir)
    if not home.is_dir():
        _own_folder(home, UNPRIVILEGED, 0o700)
    _forget_gone_checkouts(home)
    checkout = hashlib.sha256(str(ROOT).encode()).hexdigest()[:12]
    own = _own_folder(home / f"updaters-e2e-{checkout}", UNPRIVILEGED, 0o700)
    (own / "checkout").write_text(str(ROOT))
    prefix = _own_folder(Path(os.environ.get("E2E_WINEPREFIX_UPDTEST", own / "wine-prefix")), UNPRIVILEGED, 0o700)
    # Root's copies: the user runs them and cannot change them.
    programs = own / "programs"
    programs.mkdir(mode=0o755, exist_ok=True)
    w = Wine(prefix, display, user=UNPRIVILEGED, home=str(home), programs=programs)
    w.start()
    yield w
    w.stop()


@pytest.fixture(scope="session")
def helpers():
    """Paths of the helper programs."""
    class Helpers:
        wintool = _require(HELPERS / "wintool.exe", "wintool.exe")
        fakeproduct = _require(HELPERS / "fakeproduct.exe", "fakeproduct.exe")
        holdfile = _require(HELPERS / "holdfile.exe", "holdfile.exe")
    return Helpers


_program_cache = {}


def find_program(name: str) -> Path:
    """The built updater `name` (without ".exe"); missing() when it is not built."""
    if name not in _program_cache:
        found = sorted(p for p in BUILD.rglob(f"{name}.exe") if "CMakeFiles" not in p.parts)
        _program_cache[name] = found[0] if found else None
    if _program_cache[name] is None:
        missing(f"{name}.exe (not built under {BUILD})")
    return _program_cache[name]


@pytest.fixture(scope="session")
def password():
    tool = ROOT / "build" / "host" / "tests" / "print_password"
    if not tool.exists() and (ROOT / "build" / "host" / "build.ninja").exists():
        subprocess.run(["cmake", "--build", str(ROOT / "build" / "host"), "--target", "print_password"],
                       capture_output=True)
    _require(tool, "print_password (host build)")
    return subprocess.run([str(tool)], capture_output=True, text=True, check=True).stdout.strip()


# --- per test: folders, table, server ---------------------------------------------------------

@pytest.fixture(scope="session")
def scratch():
    # Not pytest's tmp_path nor $TMPDIR: those may lie under a folder only
    # root may enter, and the unprivileged user's runs need to reach their
    # working folders.
    base = Path(tempfile.mkdtemp(prefix="updaters-e2e-", dir="/tmp"))
    base.chmod(0o755)
    yield base
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def case_dir(scratch, request):
    # Plain letters only: the name becomes part of Windows paths.
    d = scratch / re.sub(r"[^A-Za-z0-9._-]", "_", request.node.name)[:80]
    d.mkdir()
    d.chmod(0o777)  # the products' log is written here, also by the unprivileged user
    return d


@pytest.fixture
def workdir(case_dir):
    """The updater's current directory (writable for the unprivileged user too)."""
    d = case_dir / "work"
    d.mkdir()
    d.chmod(0o777)
    return d


def listing(folder: Path):
    """Names of the files below folder, relative, with "/" between parts."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


class Blobs:
    def __init__(self, path: Path):
        self.path = path

    def write(self, stored: dict, rows: int = 1):
        write_blobs(self.path, stored, rows)


@pytest.fixture
def blobs(case_dir):
    """Table `blobs` in a fresh SQLite file: blobs.write({name: Stored(...)})."""
    return Blobs(case_dir / "blobs.sqlite")


class StandIn:
    """The stand-in SQL Server on the deployment address, over the test's table.
    Its log is read for the statements of the programs this test started
    (`programs`: their process ids): another test run or a demo on this
    machine reaches the same port."""

    def __init__(self, db: Path, log: Path, password: str, programs: set):
        self.db, self.log, self.password, self.programs = db, log, password, programs
        self.proc = None

    def start(self, port=SERVER_PORT):
        """Starts the server on `port` (0: a free one; self.port tells which)."""
        if not SERVER_SCRIPT.exists():
            missing(f"the stand-in server script {SERVER_SCRIPT}")
        assert self.db.exists(), "write table blobs before starting the server"
        self.log.touch()
        self.proc = subprocess.Popen(
            [PYTHON, str(SERVER_SCRIPT), "--host", "127.0.0.1", "--port", str(port), "--db", str(self.db),
             "--user", "daimi", "--database", "RS", "--query-log", str(self.log)],
            env={**os.environ, "TDS_SERVER_PASSWORD": self.password},
            stdout=subprocess.PIPE, stderr=open(self.log.with_suffix(".stderr"), "wb"))
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on"):
            self.stop()
            raise AssertionError(f"stand-in server did not start: {line!r}, see {self.log.with_suffix('.stderr')}")
        self.port = int(line.strip().rsplit(":", 1)[1])
        return self

    def queries(self):
        """Every batch the test's programs sent, in order."""
        return [q for pid, _, q in read_query_log(self.log) if pid in self.programs and q.strip()]

    def selects(self):
        """The statements that read table blobs, as the updater sent them."""
        return [q.strip() for q in self.queries() if "blobs" in q.lower()]

    def stop(self):
        if self.proc:
            stop_process(self.proc, signal.SIGTERM)


@pytest.fixture
def programs():
    """The process ids of the programs the test started. A program's login
    carries the id of the Unix process that runs it under Wine (FreeTDS runs
    inside it), which is the one the test started: wine and setpriv exec in
    place."""
    return set()


@pytest.fixture
def stand_in(blobs, case_dir, password, programs):
    """stand_in.start() once the table is written; stopped after the test."""
    s = StandIn(blobs.path, case_dir / "queries.log", password, programs)
    yield s
    s.stop()


def port_is_free(port=SERVER_PORT):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


# --- runs of an updater -------------------------------------------------------------

class UpdaterRun:
    """One updater process under Wine, and what a user can do with it."""

    def __init__(self, wine: Wine, exe: Path, cwd: Path, product_log: Path, out_dir: Path, args=()):
        self.wine = wine
        self.exe = exe = wine.reachable(exe)
        self.win_exe = win_path(exe)
        self.cwd = cwd
        self.product_log = product_log
        self.out_path = out_dir / f"{exe.stem}.out"
        self._out = open(self.out_path, "wb")
        self.proc = wine.popen([exe, *args], cwd=cwd, extra_env={"FAKEPRODUCT_LOG": win_path(product_log)},
                               stdout=self._out, stderr=subprocess.STDOUT)

    # Looking.
    def boxes(self):
        return self.wine.tool("boxes", "--exe", self.win_exe)

    def windows(self, all=False):
        return self.wine.tool("windows", "--exe", self.win_exe, *(["--all"] if all else []))

    def output(self) -> str:
        """What the process (and Wine for it) wrote to stdout and stderr."""
        self._out.flush()
        return self.out_path.read_bytes().decode("utf-8", "replace")[-2000:]

    def running(self):
        return self.proc.poll() is None

    def wait_box(self, timeout=TIMEOUT):
        """The first message box the program shows; fails early when the
        program ends without one."""
        def check():
            found = self.boxes()
            if found:
                return found[0]
            if not self.running():
                raise AssertionError(f"{self.exe.name} ended with exit code {self.proc.returncode} "
                                     f"without showing a box; its output: {self.output()!r}")
            return None
        return poll(check, timeout, 0.15, f"a box from {self.exe.name}")

    def wait_window(self, match, timeout=TIMEOUT, what="a window"):
        """The first visible top-level window for which match(window) holds."""
        def check():
            for w in self.windows():
                if match(w):
                    return w
            if not self.running():
                raise AssertionError(f"{self.exe.name} ended with exit code {self.proc.returncode} "
                                     f"without showing {what}")
            return None
        return poll(check, timeout, 0.15, what)

    def main_form(self, caption):
        return self.wait_window(lambda w: w["class"] != "#32770" and w["caption"] == caption,
                                what=f"the main form {caption!r}")

    # Acting.
    def click(self, window, button="OK"):
        hwnd = window["hwnd"] if isinstance(window, dict) else window
        return self.wine.tool("click", "--hwnd", hwnd, "--button", button)

    def close(self, window):
        hwnd = window["hwnd"] if isinstance(window, dict) else window
        return self.wine.tool("close", "--hwnd", hwnd)

    def wait(self, timeout=TIMEOUT):
        """The exit code, once the program has ended."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.exe.name} still running after {timeout} s; "
                                 f"boxes: {self.boxes()}") from None

    def still_running_after(self, seconds):
        try:
            self.proc.wait(seconds)
            return False
        except subprocess.TimeoutExpired:
            return True

    def started_products(self, expect=None, timeout=10):
        """The fakeproduct log's entries; with `expect`, waits for that many."""
        def read():
            if not self.product_log.exists():
                return []
            return [json.loads(l) for l in self.product_log.read_text(encoding="utf-8").splitlines() if l]
        if expect:
            poll(lambda: len(read()) >= expect, timeout, 0.1, f"{expect} started product(s)")
        return read()

    def end(self):
        if self.proc.poll() is None:
            self.wine.kill_under(self.win_exe)
            stop_process(self.proc)
        self._out.close()


@pytest.fixture
def run_updater(wine, case_dir, workdir, programs):
    """run_updater(name or exe path, cwd=workdir, wine=...) starts an updater
    with `cwd` as its current directory and FAKEPRODUCT_LOG set."""
    runs = []
    log = case_dir / PRODUCT_LOG

    def start(program, cwd=None, wine_=None, args=()):
        exe = program if isinstance(program, Path) else find_program(program)
        run = UpdaterRun(wine_ or wine, exe, cwd or workdir, log, case_dir, args)
        runs.append(run)
        programs.add(run.proc.pid)
        return run

    yield start
    for run in runs:
        run.end()
        # Products that the run started (a staying fakeproduct), wherever it ran.
        run.wine.kill_under(win_path(run.cwd), win_path(workdir))


class Holder:
    """holdfile.exe keeping a file open with a share mode until released."""

    def __init__(self, wine: Wine, path: Path, share: str, write=False):
        self.wine = wine
        args = [str(wine.reachable(HELPERS / "holdfile.exe")), win_path(path), "--share", share,
                *(["--write"] if write else [])]
        self.proc = subprocess.Popen(
            wine.argv("wine", args),
            env=wine.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().strip()
        if line != "held":
            err = self.proc.stderr.read().decode(errors="replace")
            raise AssertionError(f"holdfile could not hold {path}: {err}")

    def release(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"\n")
                self.proc.stdin.close()
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def hold(wine):
    """hold(path, share="read") keeps the file open until released or the
    test ends."""
    holders = []

    def start(path, share="read", wine_=None):
        h = Holder(wine_ or wine, path, share)
        holders.append(h)
        return h

    yield start
    for h in holders:
        h.release()


@pytest.fixture
def drive_root(wine, workdir):
    """Maps the drive letter R: to the working folder; runs started there see
    R:\\ as their current directory."""
    link = wine.prefix / "dosdevices" / "r:"
    if link.is_symlink() or link.exists():
        link.unlink()
    link.symlink_to(workdir)
    yield "R:\\"
    wine.kill_under("R:\\")
    link.unlink()


@pytest.fixture
def road(workdir, blobs, stand_in, run_updater, product):
    """A case's folder, table and server, with checks on what a run left."""
    from road_checks import Road
    return Road(workdir, blobs, stand_in, run_updater, product)


@pytest.fixture
def product(helpers):
    """product(tag) gives the bytes of one build of a product (a fakeproduct copy)."""
    return lambda tag: product_build(helpers.fakeproduct, tag)
