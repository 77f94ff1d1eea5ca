"""The server as FreeTDS's own command-line clients (freetds-bin) and unixODBC's
isql see it, with host and port given directly (no freetds.conf entry)."""

import os
import subprocess

import pytest

from tdsserver_fixture import start_server

PASSWORD = "tools-Parol 9"
BLOB_20MB = os.urandom(20 * 1024 * 1024 + 3)
SCHEMA = [
    "create table blobs (QZyenileVer int, QZfileage int, QZFayl blob)",
    "create table kinds (i int, b bigint, f float, t text, v varchar(20))",
]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    running = start_server(tmp_path_factory.mktemp("tools"), password=PASSWORD, schema=SCHEMA, rows=[
        {"QZyenileVer": 1, "QZfileage": 1234567, "QZFayl": BLOB_20MB}])
    with running.sqlite() as db:
        db.executemany("insert into kinds values (?, ?, ?, ?, ?)", [
            (7, 5_000_000_000, 1.5, "Yüklənir ğı", "short"), (None, None, None, None, None)])
    yield running
    assert running.stop() == 0


# TDS 7.1 is what the "SQL Server" driver of Windows speaks: there long
# columns are NTEXT and IMAGE instead of the (MAX) types of 7.2 and later.
PROTOCOLS = ["7.4", "7.1"]


def run(command, stdin="", timeout=60, env=None):
    return subprocess.run(command, input=stdin.encode(), capture_output=True, timeout=timeout, env=env)


def tsql(server, script, password=None, database="RS", env=None):
    return run(["tsql", "-H", server.host, "-p", str(server.port), "-U", server.user,
                "-P", PASSWORD if password is None else password, "-D", database, "-o", "q"], script, env=env)


def held_to(protocol, **more):
    """The environment that holds FreeTDS to a protocol version."""
    return dict(os.environ, TDSVER=protocol, **more)


def dblib_server(server):
    # db-lib tools take HOST:PORT as the server name when freetds.conf has no such entry.
    return f"{server.host}:{server.port}"


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tsql_reads_every_type_and_runs_several_batches(server, protocol, tmp_path):
    dump = tmp_path / "tdsdump.log"
    result = tsql(server, "select i, b, f, t, v from kinds\ngo\nselect QZyenileVer, QZfileage from blobs\ngo\n",
                  env=held_to(protocol, TDSDUMP=str(dump)))
    lines = result.stdout.decode().splitlines()
    assert "7\t5000000000\t1.5\tYüklənir ğı\tshort" in lines
    assert "NULL\tNULL\tNULL\tNULL\tNULL" in lines
    assert "1\t1234567" in lines
    log = dump.read_text(errors="replace")
    assert f"server reports TDS version {protocol.replace('.', '')}." in log
    # Column t, NVARCHAR(MAX), travels as NTEXT before TDS 7.2.
    assert ("server's type = 99 (UCS-2 text)" in log) == (protocol == "7.1")


@pytest.mark.parametrize("password, database, expected", [
    ("wrong", "RS", ["Msg 18456 (severity 14, state 1)", "Login failed for user 'daimi'."]),
    (PASSWORD, "XX", ['Msg 4060 (severity 11, state 1)',
                      'Cannot open database "XX" requested by the login. The login failed.',
                      "Msg 18456"]),
])
def test_tsql_shows_the_login_refusal(server, password, database, expected):
    result = tsql(server, "select 1\ngo\n", password=password, database=database)
    output = result.stdout.decode() + result.stderr.decode()  # tsql prints messages on stderr
    for text in expected:
        assert text in output


def test_tsql_shows_statement_errors_and_goes_on(server):
    result = tsql(server, "select nope from blobs\ngo\nselect 1 from nope\ngo\nselect 42\ngo\n")
    output = result.stdout.decode() + result.stderr.decode()
    assert "Msg 207 (severity 16, state 1)" in output and "Invalid column name 'nope'." in output
    assert "Msg 208 (severity 16, state 1)" in output and "Invalid object name 'nope'." in output
    assert "42" in output.splitlines()


def test_bsqldb_reads_rows_and_reports_errors(server):
    result = run(["bsqldb", "-S", dblib_server(server), "-U", server.user, "-P", PASSWORD, "-D", "RS",
                  "-q", "-t", "|"], "select QZyenileVer, QZfileage from blobs\n")
    assert result.returncode == 0
    assert result.stdout.decode().split() == ["1|1234567"]
    failed = run(["bsqldb", "-S", dblib_server(server), "-U", server.user, "-P", PASSWORD, "-D", "RS"],
                 "select QZyenileVer from nope\n")
    assert failed.returncode != 0
    assert "Invalid object name 'nope'." in failed.stdout.decode() + failed.stderr.decode()


def test_isql_connects_with_the_updaters_connection_string(server):
    result = run(["isql", "-k", server.connection_string(), "-b", "-d|", "-c"],
                 "select QZyenileVer, QZfileage from blobs\n")
    assert result.returncode == 0
    assert result.stdout.decode().splitlines()[:2] == ["QZyenileVer|QZfileage", "1|1234567"]


def test_isql_reports_a_wrong_password(server):
    result = run(["isql", "-k", server.connection_string(password="wrong"), "-b", "-v"], "select 1\n")
    assert result.returncode != 0
    assert "Login failed for user 'daimi'." in result.stdout.decode()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_freebcp_queryout_with_a_raw_format_file_writes_the_blob_byte_for_byte(server, protocol, tmp_path):
    # One binary field, no length prefix, no terminator: the file is the
    # column's bytes exactly. The fastest freetds-bin way to a blob file.
    format_file = tmp_path / "raw.fmt"
    format_file.write_text('8.0\n1\n1\tSYBBINARY\t0\t-1\t""\t1\tQZFayl\t""\n')
    out = tmp_path / "blob.bin"
    result = run(["freebcp", "select QZFayl from blobs", "queryout", str(out), "-S", dblib_server(server),
                  "-U", server.user, "-P", PASSWORD, "-D", "RS", "-f", str(format_file)], env=held_to(protocol))
    assert result.returncode == 0, result.stdout + result.stderr
    assert out.read_bytes() == BLOB_20MB
