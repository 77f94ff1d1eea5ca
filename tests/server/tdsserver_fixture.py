"""Starts the stand-in SQL Server (tools/tds_server.py) on a free port over a
fresh SQLite file, for these tests and for the end-to-end tests (which put
this folder on sys.path and import `tdsserver_fixture`).

    server = start_server(tmp_path, rows=[{"QZyenileVer": 1, "QZfileage": 7, "QZFayl": b"PK..."}],
                          password="pw")
    ... server.port, server.connection_string(), server.queries() ...
    server.stop()   # or use it as a context manager
"""

import contextlib
import importlib.util
import os
import resource
import select
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SERVER_SCRIPT = ROOT / "tools" / "tds_server.py"
PYTHON = "/usr/bin/python3"
HOST = "127.0.0.1"
USER = "daimi"
DATABASE = "RS"
STARTUP_SECONDS = 10

# Table `blobs` as the five updaters read it: per product a version column,
# a file-age column and an archive column.
PRODUCT_COLUMNS = [
    ("QZyenileVer", "QZfileage", "QZFayl"),
    ("morvel2yenileVer", "morvel2fileage", "morvel2fayl"),
    ("BRANDELyenileVer", "BRANDELfileage", "BRANDELfayl"),
    ("CORVIKyenileVer", "CORVIKfileage", "CORVIKfayl_2"),
    ("lumtaveryenileVer", "lumtaverfileage", "lumtaverfayl"),
]
BLOBS_TABLE = "create table blobs ({})".format(", ".join(
    f"{version} int, {age} int, {archive} blob" for version, age, archive in PRODUCT_COLUMNS))


class RunningServer:
    def __init__(self, process, port, db_path, password, query_log, stderr_path):
        self.process = process
        self.host = HOST
        self.port = port
        self.db_path = db_path
        self.user = USER
        self.database = DATABASE
        self.password = password
        self.query_log = query_log
        self.stderr_path = stderr_path

    def connection_string(self, password=None, database=None, user=None, extra=""):
        """What an updater gives the "SQL Server" ODBC driver."""
        return (f"DRIVER={{SQL Server}};SERVER={self.host},{self.port};"
                f"DATABASE={database or self.database};UID={user or self.user};"
                f"PWD={self.password if password is None else password};{extra}")

    def queries(self):
        """Every batch the server has run so far, in order."""
        return [statement for _, _, statement in read_query_log(self.query_log)]

    def query_log_entries(self):
        """(client process id, client host name, batch) of every batch."""
        return read_query_log(self.query_log)

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def alive(self):
        return self.process.poll() is None

    @contextlib.contextmanager
    def sqlite(self):
        """The SQLite file itself, for setting a test up or checking it
        afterwards; committed and closed at the end of the block."""
        db = sqlite3.connect(self.db_path)
        try:
            with db:
                yield db
        finally:
            db.close()

    def intact(self):
        """True when SQLite finds nothing wrong with the file."""
        with self.sqlite() as db:
            return db.execute("pragma integrity_check").fetchone()[0] == "ok"

    def stop(self, signum=signal.SIGTERM, timeout=10):
        """Stops the server; returns its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(signum)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def server_module():
    """tools/tds_server.py imported, for tests of its parts on their own."""
    spec = importlib.util.spec_from_file_location("tds_server", SERVER_SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def read_query_log(path):
    """The server's query log as (client process id, host name, batch) tuples."""
    if not path.exists():
        return []
    entries = []
    for line in path.read_text(encoding="utf-8").splitlines():
        pid, host, statement = line.split("\t", 2)
        entries.append((int(pid), host, statement))
    return entries


def create_database(db_path, rows=(), schema=BLOBS_TABLE):
    """A SQLite file holding `schema` (one statement or several) and `rows`
    (dicts of column -> value) inserted into table `blobs`."""
    statements = [schema] if isinstance(schema, str) else list(schema)
    db = sqlite3.connect(db_path)
    try:
        with db:
            for statement in statements:
                db.execute(statement)
            for row in rows:
                names = list(row)
                db.execute(f"insert into blobs ({', '.join(names)}) values ({', '.join('?' * len(names))})",
                           [row[name] for name in names])
    finally:
        db.close()


def start_server(tmp_path, rows=(), password="test-password", schema=BLOBS_TABLE, db_path=None,
                 password_in_environment=True, options=(), limits=None):
    """Starts the server over a fresh database in `tmp_path` (or over an
    existing `db_path`) and waits until it listens. The password goes
    through the environment unless told otherwise, so it never shows in the
    process list. `options` are further command-line options; `limits`
    ({resource.RLIMIT_...: soft limit}) apply to the server process only."""
    tmp_path = Path(tmp_path)
    tmp_path.mkdir(parents=True, exist_ok=True)
    if db_path is None:
        db_path = tmp_path / "blobs.sqlite"
        if db_path.exists():
            db_path.unlink()
        create_database(db_path, rows, schema)
    query_log = tmp_path / "queries.log"
    stderr_path = tmp_path / "tds_server.stderr"
    command = [PYTHON, str(SERVER_SCRIPT), "--host", HOST, "--port", "0", "--db", str(db_path),
               "--user", USER, "--database", DATABASE, "--query-log", str(query_log)]
    env = dict(os.environ)
    if password_in_environment:
        env["TDS_SERVER_PASSWORD"] = password
    else:
        command += ["--password", password]
    command += list(options)
    with open(stderr_path, "wb") as stderr:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env,
                                   preexec_fn=(lambda: set_soft_limits(limits)) if limits else None)
    port = _wait_for_port(process, stderr_path)
    return RunningServer(process, port, Path(db_path), password, query_log, stderr_path)


def set_soft_limits(limits):
    """Sets this process's soft limits ({resource.RLIMIT_...: value}), for a
    child started to run under them; the hard limits stay."""
    for kind, soft in limits.items():
        resource.setrlimit(kind, (soft, resource.getrlimit(kind)[1]))


def _wait_for_port(process, stderr_path):
    deadline = time.monotonic() + STARTUP_SECONDS
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        readable, _, _ = select.select([process.stdout], [], [], max(remaining, 0))
        if not readable:
            process.kill()
            raise RuntimeError(f"tds_server did not start: {stderr_path.read_text(errors='replace')}")
        byte = os.read(process.stdout.fileno(), 1)
        if not byte:
            process.wait()
            raise RuntimeError(f"tds_server exited with {process.returncode}: "
                               f"{stderr_path.read_text(errors='replace')}")
        line += byte
    text = line.decode().strip()
    prefix = f"listening on {HOST}:"
    if not text.startswith(prefix):
        process.kill()
        raise RuntimeError(f"unexpected first line from tds_server: {text!r}")
    return int(text[len(prefix):])
