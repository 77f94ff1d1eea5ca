"""The server as a process: how it starts, where the password may come
from, and that it stops cleanly on a signal."""

import signal
import subprocess

import pytest

from odbc_client import Connection
from tdsserver_fixture import PYTHON, SERVER_SCRIPT, start_server


@pytest.mark.parametrize("password_in_environment", [True, False], ids=["environment", "argument"])
def test_the_password_comes_from_the_argument_or_the_environment(tmp_path, password_in_environment):
    with start_server(tmp_path, rows=[{"QZyenileVer": 1}], password="Pw-1",
                      password_in_environment=password_in_environment) as server:
        with Connection(server.connection_string()) as db:
            assert db.query("select QZyenileVer from blobs")[1] == [(1,)]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_stops_it_with_exit_code_0_even_with_clients_connected(tmp_path, signum):
    server = start_server(tmp_path, rows=[{"QZyenileVer": 1}])
    idle = Connection(server.connection_string())
    try:
        assert server.stop(signum) == 0
    finally:
        idle.close()


@pytest.mark.parametrize("arguments, environment, message", [
    (["--db", "{db}", "--user", "daimi", "--database", "RS"], {}, "TDS_SERVER_PASSWORD"),
    (["--db", "{tmp}/missing.sqlite", "--user", "daimi", "--password", "x", "--database", "RS"], {},
     "no database file"),
    (["--db", "{db}", "--user", "daimi", "--password", "x", "--database", "RS", "--max-connections", "0"], {},
     "not a finite number above 0"),
    (["--db", "{db}", "--user", "daimi", "--password", "x", "--database", "RS", "--login-timeout", "nan"], {},
     "not a finite number above 0"),
])
def test_it_refuses_to_start_without_a_password_a_database_file_or_sound_bounds(tmp_path, arguments, environment,
                                                                                 message):
    db = tmp_path / "blobs.sqlite"
    db.touch()
    command = [PYTHON, str(SERVER_SCRIPT), "--port", "0"] + [
        a.format(db=db, tmp=tmp_path) for a in arguments]
    result = subprocess.run(command, capture_output=True, env=environment, timeout=30)
    assert result.returncode != 0
    assert result.stdout == b""
    assert message in result.stderr.decode()
