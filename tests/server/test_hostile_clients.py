"""Clients that try to hurt the machine the server runs on rather than talk
to it: connections that never log in, floods of connections, more
descriptors than select() can watch, a server short of descriptors or of
memory, statements that write files elsewhere, prepared statements without
end. Each is bounded, and a well-behaved client beside them is served."""

import os
import re
import resource
import select
import socket
import subprocess
import time
from pathlib import Path

import pytest

from odbc_client import Connection, OdbcError
from tds_wire import (DONE_ERROR, DONEPROC_TOKEN, LOGIN7, PRELOGIN, SP_PREPARE, SP_UNPREPARE, WireClient,
                      final_done_status, int_parameter, login7, packet, prelogin, returned_int, text_parameter)
from tdsserver_fixture import PYTHON, server_module, set_soft_limits, start_server

PASSWORD = "hostile-Parol 3"
ARCHIVE = os.urandom(1024 * 1024 + 5)
MAX_PREPARED_CHARS = server_module().MAX_PREPARED_CHARS
WAIT_SECONDS = 10


def serve(tmp_path, *options, limits=None):
    """A server of its own for one test, holding a 1 MB archive."""
    return start_server(tmp_path, rows=[{"QZyenileVer": 3, "QZfileage": 77, "QZFayl": ARCHIVE}],
                        password=PASSWORD, options=options, limits=limits)


def fetch_archive(server):
    """What an updater does: connect, read the archive, disconnect."""
    with Connection(server.connection_string()) as db:
        return db.query("select QZFayl from blobs")[1][0][0]


def eventually(check, what):
    """Waits until `check()` returns something true (errors count as not yet)
    and returns it."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        try:
            result = check()
            if result:
                return result
        except (OSError, OdbcError):
            if time.monotonic() > deadline:
                raise
        if time.monotonic() > deadline:
            pytest.fail(f"not within {WAIT_SECONDS} s: {what}")
        time.sleep(0.05)


def logged_in(server):
    client = WireClient(server.port)
    assert final_done_status(client.login(server.user, PASSWORD, server.database)) & DONE_ERROR == 0
    return client


def descriptors(server):
    return len(os.listdir(f"/proc/{server.process.pid}/fd"))


def cpu_seconds(server):
    fields = Path(f"/proc/{server.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


# --- Connections that never log in -----------------------------------------

LOGIN_TIMEOUT = 0.5


@pytest.fixture(scope="module")
def impatient_server(tmp_path_factory):
    with serve(tmp_path_factory.mktemp("impatient"), "--login-timeout", str(LOGIN_TIMEOUT)) as server:
        yield server


def silent(client):
    pass


def prelogin_only(client):
    client.send(packet(PRELOGIN, prelogin()))
    client.read_message()


def dribbling(client):
    """Sends a login one byte at a time, each soon enough to keep any
    per-read timeout from firing; stops once the server has closed."""
    for byte in packet(PRELOGIN, prelogin()) + packet(LOGIN7, login7("daimi", PASSWORD, "RS")):
        if select.select([client.sock], [], [], 0.05)[0]:
            return
        try:
            client.send(bytes([byte]))
        except OSError:  # closed between the look and the send
            return


@pytest.mark.parametrize("behaviour", [silent, prelogin_only, dribbling], ids=lambda f: f.__name__)
def test_a_client_that_does_not_finish_its_login_in_time_is_disconnected(impatient_server, behaviour):
    with WireClient(impatient_server.port, timeout=5) as client:
        started = time.monotonic()
        behaviour(client)
        assert client.closed_by_server()
        assert LOGIN_TIMEOUT * 0.9 <= time.monotonic() - started < 5
    assert fetch_archive(impatient_server) == ARCHIVE


def test_the_login_timeout_does_not_end_a_logged_in_client(impatient_server):
    with logged_in(impatient_server) as client:
        time.sleep(2 * LOGIN_TIMEOUT)  # nothing to wait for: the point is that nothing happens
        client.batch("select QZfileage from blobs")
        assert final_done_status(client.read_message()) & DONE_ERROR == 0


# --- Many connections --------------------------------------------------------

def test_connections_past_the_cap_are_closed_at_once_and_a_freed_place_is_taken_again(tmp_path):
    with serve(tmp_path, "--max-connections", "3") as server:
        holders = [logged_in(server) for _ in range(3)]
        with WireClient(server.port, timeout=5) as refused:
            assert refused.closed_by_server()
        assert "--max-connections" in server.stderr()
        holders.pop().close()
        assert eventually(lambda: fetch_archive(server), "a connection after one of three closed") == ARCHIVE
        for holder in holders:
            holder.close()


HOLDER = """
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
print("holding", flush=True)
sys.stdin.read()
"""


def hold_connections(port, count):
    """A process of its own keeps `count` idle connections open (and so
    needs more descriptors than this one may have) until its stdin closes."""
    holder = subprocess.Popen([PYTHON, "-c", HOLDER, str(port), str(count)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, preexec_fn=lambda: set_soft_limits(
                                  {resource.RLIMIT_NOFILE: count + 100}))
    assert holder.stdout.readline() == b"holding\n"
    return holder


IDLE = 1030  # with the server's own, past the 1,024 descriptors select() can watch


def test_a_fetch_works_beside_more_idle_and_hostile_clients_than_select_can_watch(tmp_path):
    with serve(tmp_path, "--max-connections", str(IDLE + 100), "--login-timeout", "60",
               limits={resource.RLIMIT_NOFILE: IDLE + 500}) as server:
        holder = hold_connections(server.port, IDLE)
        try:
            hostile = [WireClient(server.port) for _ in range(3)]
            hostile[0].send(packet(LOGIN7, login7("daimi", PASSWORD, "RS"))[:50])    # stops mid-packet
            hostile[1].send(packet(PRELOGIN, prelogin()))                            # stops after PRELOGIN
            hostile.append(logged_in(server))
            hostile[-1].batch("select QZFayl from blobs")                            # never reads it
            eventually(lambda: descriptors(server) > IDLE + 3, f"the server holding {IDLE} connections")
            assert fetch_archive(server) == ARCHIVE
            assert server.alive()
        finally:
            holder.stdin.close()
            holder.wait()
            for client in hostile:
                client.close()
    assert not re.search(r"connection from \S+ failed", server.stderr())  # no unexpected exception


# --- Short of descriptors or memory -----------------------------------------

DESCRIPTOR_LIMIT = 16  # the server's own few, then room for a handful of clients


def test_out_of_descriptors_it_waits_for_a_free_one_instead_of_spinning(tmp_path):
    with serve(tmp_path, limits={resource.RLIMIT_NOFILE: DESCRIPTOR_LIMIT}) as server:
        waiting = [socket.create_connection((server.host, server.port)) for _ in range(2 * DESCRIPTOR_LIMIT)]
        eventually(lambda: descriptors(server) == DESCRIPTOR_LIMIT, "the server out of descriptors")
        before = cpu_seconds(server)
        time.sleep(0.5)  # a measurement over half a second: spinning, it used all of it
        assert cpu_seconds(server) - before < 0.15
        for client in waiting:
            client.close()
        assert eventually(lambda: fetch_archive(server), "a connection once descriptors are free") == ARCHIVE
        assert server.alive()


# Thread stacks and per-thread heaps take address space: a few dozen idle
# connections exhaust this much.
ADDRESS_SPACE = 400 * 1024 * 1024
STACK = 8 * 1024 * 1024
THREAD_ROOM = ADDRESS_SPACE // STACK


def test_out_of_memory_for_threads_it_refuses_clients_instead_of_ending(tmp_path):
    limits = {resource.RLIMIT_AS: ADDRESS_SPACE, resource.RLIMIT_STACK: STACK}
    with serve(tmp_path, "--max-connections", str(2 * THREAD_ROOM), limits=limits) as server:
        waiting = [socket.create_connection((server.host, server.port)) for _ in range(THREAD_ROOM + 10)]
        eventually(lambda: "cannot serve another connection" in server.stderr() or not server.alive(),
                   "a thread that could not start")
        assert server.alive(), server.stderr()
        for client in waiting:
            client.close()
        assert eventually(lambda: fetch_archive(server), "a connection once memory is free") == ARCHIVE


# --- What a logged-in client may do -------------------------------------------

FILE_WRITERS = {
    "ATTACH DATABASE": ("attach database '{path}' as other", ()),
    "ATTACH with the name as a parameter": ("attach database ? as other", ("{path}",)),
    "VACUUM INTO": ("vacuum into '{path}'", ()),
}


@pytest.mark.parametrize("sql, parameters", FILE_WRITERS.values(), ids=FILE_WRITERS.keys())
def test_statements_that_would_write_a_file_of_the_clients_choosing_are_refused(tmp_path, sql, parameters):
    target = tmp_path / "elsewhere.sqlite"
    with serve(tmp_path) as server:
        with Connection(server.connection_string()) as db:
            with db.cursor() as cursor, pytest.raises(OdbcError):
                cursor.execute(sql.format(path=target), [p.format(path=target) for p in parameters])
            assert not target.exists()
            assert db.query("select QZyenileVer from blobs")[1] == [(3,)]
            with db.cursor() as cursor:
                cursor.execute("vacuum")  # the plain VACUUM writes only the server's own file
        assert server.intact()


def prepare(client, statement):
    """sp_prepare; returns the response."""
    return client.call(SP_PREPARE, int_parameter(None, output=True), text_parameter(""),
                       text_parameter(statement))


def succeeded(response):
    return final_done_status(response, DONEPROC_TOKEN) & DONE_ERROR == 0


def test_the_statements_one_connection_keeps_prepared_are_bounded_in_number(tmp_path):
    with serve(tmp_path, "--max-prepared", "3") as server, logged_in(server) as client:
        handles = [returned_int(prepare(client, f"select {n}")) for n in range(3)]
        assert len(set(handles)) == 3
        assert not succeeded(prepare(client, "select 4"))
        assert succeeded(client.call(SP_UNPREPARE, int_parameter(handles[0])))
        assert succeeded(prepare(client, "select 5"))


def test_the_statements_one_connection_keeps_prepared_are_bounded_in_size(tmp_path):
    half = "select 1 -- " + "x" * (MAX_PREPARED_CHARS // 2)
    with serve(tmp_path) as server, logged_in(server) as client:
        first = returned_int(prepare(client, half))
        assert not succeeded(prepare(client, half))
        assert succeeded(client.call(SP_UNPREPARE, int_parameter(first)))
        assert succeeded(prepare(client, half))
