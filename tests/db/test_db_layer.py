"""The data-access layer (updater/db) against the stand-in SQL Server.

Fills a SQLite file with the tables that db_tests.exe reads, starts
tools/tds_server.py on it, runs db_tests.exe under Wine and checks what only
this side can see: the 50 MB blob byte for byte, the statements the server
received, and that no password reached the program's output.
"""
import hashlib
import os
import random
import socket
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("UPDATER_WINDOWS_BUILD", ROOT / "build" / "windows"))
DB_TESTS = BUILD / "updater" / "db" / "db_tests.exe"
WINE_RUN = ROOT / "tools" / "wine-run"
# Separators and a brace: the connection string must carry them. No "}":
# FreeTDS takes a braced value literally and does not undouble "}}" (the
# ODBC rule that the Windows driver follows), so such a password cannot log
# in through this chain.
PASSWORD = "Ab7;x=q{204"
BIG_SIZE = 50 * 1024 * 1024
# Wide text longer than one 1 MB chunk, with letters outside ASCII and a
# surrogate pair, so that chunk edges fall inside characters of every width.
LONG_TEXT = "Yüklənir 𝄞 0123456789 " * 40000
# FreeTDS on its own speaks TDS 7.4, where long columns are the (MAX) types.
# The "SQL Server" driver of Windows speaks TDS 7.1, where VARBINARY(MAX)
# arrives as IMAGE and NVARCHAR(MAX) as NTEXT; TDSVER holds FreeTDS to it.
FREETDS_DEFAULT_PROTOCOL = "7.4"
WINDOWS_DRIVER_PROTOCOL = "7.1"

sys.path.insert(0, str(ROOT / "tests" / "server"))
from tdsserver_fixture import start_server  # noqa: E402


def free_port():
    """A port on which nothing listens (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wine_path(path):
    """The Windows name of a host path under Wine's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def fill_database(path):
    """The tables of db_tests.exe; `blobs` has the road's shape for QZYenile."""
    big = random.Random(20240).randbytes(BIG_SIZE)
    db = sqlite3.connect(path)
    db.executescript("""
        create table blobs (QZyenileVer INT, QZfileage INT, QZFayl BLOB);
        create table empty_blobs (QZyenileVer INT, QZfileage INT, QZFayl BLOB);
        create table ver (i INT, b BIGINT, f REAL, t NVARCHAR(10), tl TEXT, n INT, two INT,
                          half REAL, word NVARCHAR(10));
        create table age (i INT, neg INT, b BIGINT, bl BIGINT, f REAL, t NVARCHAR(20), n INT,
                          tl TEXT, word NVARCHAR(20), bytes BLOB);
        create table arch (bin BLOB, txt TEXT, nul BLOB, empty BLOB, num INT, short NVARCHAR(10));
        create table two_rows (v INT);
        create table big (data BLOB);
        create table long_text (t TEXT);
    """)
    db.execute("insert into blobs values (1, 1234567, ?)", (b"PK\x03\x04\x00\xff\r\n\x1a rest",))
    db.execute("insert into ver values (1, 1, 1.0, '1', '1', NULL, 2, 1.5, 'abc')")
    db.execute("insert into age values (1234567, -1, 4294967295, 1234567, 2.5, ' 42', NULL, '99',"
               " '12ab', x'01')")
    db.execute("insert into arch values (?, ?, NULL, x'', 5, 'x')",
               (b"\x00\x01\xfe\xffPK\x03\x04\r\n", "Y\u00fckl\u0259nir"))
    db.executemany("insert into two_rows values (?)", [(7,), (8,)])
    db.execute("insert into big values (?)", (big,))
    db.execute("insert into long_text values (?)", (LONG_TEXT,))
    db.commit()
    db.close()
    return hashlib.sha256(big).hexdigest()


def run_db_tests(work, env, *arguments):
    """db_tests.exe under Wine; its exit code. Output goes through files:
    Wine services started by this run may outlive it under a persistent
    wineserver and would hold a pipe open."""
    with open(work / "stdout.txt", "w+b") as stdout, open(work / "stderr.txt", "w+b") as stderr:
        return subprocess.run([str(WINE_RUN), str(DB_TESTS), *arguments], env=env, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=stderr, timeout=600).returncode


# Every test of this module runs once per protocol: the one FreeTDS chooses
# and the one of the Windows driver.
@pytest.fixture(scope="module", params=[None, WINDOWS_DRIVER_PROTOCOL], ids=["freetds-default", "tds7.1"])
def run(request, tmp_path_factory):
    if not DB_TESTS.exists():
        pytest.fail(f"{DB_TESTS} is missing: build the Windows tree first")
    protocol = request.param
    work = tmp_path_factory.mktemp("db")
    big_hash = fill_database(work / "blobs.sqlite")
    out = work / "out"
    out.mkdir()
    with start_server(work, password=PASSWORD, db_path=work / "blobs.sqlite") as server:
        env = dict(os.environ,
                   DB_TEST_SERVER=f"{server.host},{server.port}",
                   DB_TEST_PASSWORD=PASSWORD,
                   DB_TEST_DEAD_SERVER=f"127.0.0.1,{free_port()}",
                   DB_TEST_OUT=wine_path(out))
        env.pop("TDSVER", None)
        if protocol:
            env["TDSVER"] = protocol
        code = run_db_tests(work, env)
        output = {name: (work / f"{name}.txt").read_text(errors="replace") for name in ("stdout", "stderr")}
        queries = server.queries()
        # The protocol spoken, from FreeTDS's own log of one short case (a
        # log of the whole run would dump the 50 MB blob).
        dump = work / "tdsdump.log"
        run_db_tests(work, dict(env, TDSDUMP=str(dump)), "--test-case=the road's two statements on table blobs")
    return {"code": code, **output, "out": out, "big_hash": big_hash, "queries": queries,
            "protocol": protocol or FREETDS_DEFAULT_PROTOCOL,
            "tdsdump": dump.read_text(errors="replace") if dump.exists() else ""}


def test_freetds_speaks_the_protocol_asked_for(run):
    protocol = run["protocol"]
    assert f"Connecting with protocol version {protocol}\n" in run["tdsdump"]
    # The stand-in answers in that protocol, as SQL Server does.
    assert f"server reports TDS version {protocol.replace('.', '')}." in run["tdsdump"]
    if protocol == WINDOWS_DRIVER_PROTOCOL:
        # QZFayl, VARBINARY(MAX) in SQL Server, as the Windows driver receives it.
        assert "server's type = 34 (image)" in run["tdsdump"]


def test_every_case_of_the_layer_passes(run):
    assert run["code"] == 0, run["stdout"] + run["stderr"]
    assert "Status: SUCCESS!" in run["stdout"]
    assert " 0 failed" in run["stdout"] and " 0 skipped" in run["stdout"]


def test_the_50_mb_blob_is_saved_byte_identical(run):
    saved = run["out"] / "big.bin"
    assert saved.stat().st_size == BIG_SIZE
    digest = hashlib.sha256()
    with saved.open("rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    assert digest.hexdigest() == run["big_hash"]


def test_a_long_wide_text_is_saved_as_utf16le_across_chunks(run):
    saved = (run["out"] / "long_text.bin").read_bytes()
    expected = LONG_TEXT.encode("utf-16-le")
    assert len(expected) > 1 << 20
    assert saved == expected


def test_the_server_receives_each_statement_exactly(run):
    queries = run["queries"]
    # The road's statements as it sets them, and SetSQL's new text after an open one.
    for statement in ("select QZyenileVer, QZfileage from blobs", "select QZFayl from blobs",
                      "select i from ver", "select two from ver"):
        assert statement in queries
    assert queries.index("select i from ver") < queries.index("select two from ver")
    # The login cases' statement arrives once, from the retry with the right
    # password: the wrong password never got as far as a statement (the dead
    # server's case has nothing listening at its address).
    assert queries.count("select QZyenileVer from blobs") == 1


def test_no_password_in_the_programs_output(run):
    text = run["stdout"] + run["stderr"]
    assert PASSWORD not in text
    assert "Wr0ng-" not in text  # the wrong password of the login case
    assert "Login failed for user 'daimi'" in text  # its message was printed, so the check means something
