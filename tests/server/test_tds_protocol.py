"""Hostile and unusual input on a raw socket: every fault ends that
connection only, other clients go on, the SQLite file stays intact; and
ATTENTION is answered wherever it arrives."""

import struct

import pytest

from odbc_client import Connection
from tds_wire import (ATTENTION, DONE_ATTN, DONE_ERROR, LOGIN7, PRELOGIN, SQL_BATCH, WireClient,
                      final_done_status, login7, packet, prelogin)
from tdsserver_fixture import start_server

PASSWORD = "wire-Parol 5"
# Far more than the socket buffers between server and client hold, so the
# server is still sending when the ATTENTION comes: many rows, and one value.
BIG_RESULTS = {
    "between rows": ("with recursive n(x) as (select 1 union all select x + 1 from n where x < 100) "
                     "select zeroblob(1000000) from n"),
    "inside one stored blob": "select data from huge",
}
HUGE_BLOB = 100_000_000


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    running = start_server(tmp_path_factory.mktemp("wire"), password=PASSWORD,
                           rows=[{"QZyenileVer": 1, "QZfileage": 99, "QZFayl": b"PK\x03\x04" * 5000}])
    with running.sqlite() as db:
        db.execute("create table huge (data blob)")
        db.execute("insert into huge values (zeroblob(?))", (HUGE_BLOB,))
    yield running
    assert running.stop() == 0
    assert running.intact()
    with running.sqlite() as db:
        assert db.execute("select QZyenileVer, QZfileage, length(QZFayl) from blobs").fetchall() == [(1, 99, 20000)]


def logged_in(server):
    client = WireClient(server.port)
    response = client.login(server.user, PASSWORD, server.database)
    assert final_done_status(response) & DONE_ERROR == 0
    return client


def good_login():
    return login7("daimi", PASSWORD, "RS")


def lying_login():
    # The user name's offset points past the end of the message.
    data = bytearray(good_login())
    struct.pack_into("<HH", data, 40, 60000, 10)
    return bytes(data)


FAULTS = {
    "garbage instead of a packet": (False, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
    "a header shorter than itself": (False, struct.pack(">BBHHBB", PRELOGIN, 1, 4, 0, 0, 0)),
    "a PRELOGIN with a broken option table": (False, packet(PRELOGIN, b"\x00\x00\x50\x00\x06")),
    "a LOGIN7 shorter than its fixed part": (False, packet(PRELOGIN, prelogin()) + packet(LOGIN7, b"\x00" * 40)),
    "a LOGIN7 field pointing outside it": (False, packet(LOGIN7, lying_login())),
    "a batch before the login": (False, packet(SQL_BATCH, "select 1".encode("utf-16-le"))),
    "an unknown packet type after login": (True, packet(0x07, b"\x00" * 16)),
    "a batch whose headers lie about their length": (True, packet(SQL_BATCH, struct.pack("<I", 5000) + b"\x00" * 8)),
    "a batch of an odd number of bytes": (True, packet(SQL_BATCH, struct.pack("<I", 4) + b"abc")),
    "a second LOGIN7 after login": (True, packet(LOGIN7, good_login())),
}


@pytest.mark.parametrize("after_login, data", FAULTS.values(), ids=FAULTS.keys())
def test_a_malformed_message_ends_only_its_own_connection(server, after_login, data):
    with Connection(server.connection_string()) as bystander:
        client = logged_in(server) if after_login else WireClient(server.port)
        with client:
            client.send(data)
            assert client.closed_by_server()
        assert bystander.query("select QZfileage from blobs")[1] == [(99,)]
    assert server.alive()


MID_MESSAGE = {
    "inside a packet": packet(LOGIN7, good_login())[:50],
    "between the packets of a message": packet(LOGIN7, good_login()[:60], last=False),
    "inside a batch after login": None,
}


@pytest.mark.parametrize("cut", MID_MESSAGE.values(), ids=MID_MESSAGE.keys())
def test_a_client_that_disconnects_mid_message_ends_only_its_own_connection(server, cut):
    with Connection(server.connection_string()) as bystander:
        if cut is None:
            client = logged_in(server)
            cut = packet(SQL_BATCH, b"\x16\x00\x00\x00" + b"\x00" * 100)[:40]
        else:
            client = WireClient(server.port)
        client.send(cut)
        client.close()
        assert bystander.query("select QZyenileVer from blobs")[1] == [(1,)]
    assert server.alive()


def test_attention_when_idle_gets_a_done_with_the_attention_flag(server):
    with logged_in(server) as client:
        client.send(packet(ATTENTION, b""))
        assert final_done_status(client.read_message()) & DONE_ATTN
        client.batch("select QZfileage from blobs")
        assert final_done_status(client.read_message()) & DONE_ERROR == 0


@pytest.mark.parametrize("sql", BIG_RESULTS.values(), ids=BIG_RESULTS.keys())
def test_attention_stops_a_result_being_streamed(server, sql):
    with logged_in(server) as client:
        client.batch(sql)
        received = len(client.read_packet()[2])
        client.send(packet(ATTENTION, b""))
        # The result ends early (its last DONE acknowledges the attention), or,
        # if it had been sent already, a message of its own does.
        for _ in range(2):
            message = client.read_message()
            received += len(message)
            if final_done_status(message) & DONE_ATTN:
                break
        else:
            pytest.fail("no DONE acknowledged the attention")
        assert received < HUGE_BLOB // 2
        client.batch("select QZyenileVer from blobs")
        assert final_done_status(client.read_message()) & DONE_ERROR == 0


@pytest.mark.parametrize("client_pid, host, logged_host", [
    (1, "pytest", "pytest"),
    (0xFFFFFFFF, "evil\t7\nhost\r", "evil 7 host "),  # no field or line of its own
])
def test_the_query_log_line_starts_with_the_logins_process_id_and_host(server, client_pid, host, logged_host):
    client = WireClient(server.port)
    with client:
        response = client.login(server.user, PASSWORD, server.database, client_pid=client_pid, host=host)
        assert final_done_status(response) & DONE_ERROR == 0
        client.batch(f"select {client_pid} from blobs")
        assert final_done_status(client.read_message()) & DONE_ERROR == 0
    lines = server.query_log.read_text(encoding="utf-8").splitlines()
    assert lines[-1] == f"{client_pid}\t{logged_host}\tselect {client_pid} from blobs"


def test_a_message_split_over_many_small_packets_is_put_together(server):
    with logged_in(server) as client:
        data = struct.pack("<IIHQI", 22, 18, 2, 0, 1) + "select QZfileage from blobs".encode("utf-16-le")
        pieces = [data[i:i + 7] for i in range(0, len(data), 7)]
        for index, piece in enumerate(pieces):
            client.send(packet(SQL_BATCH, piece, last=index == len(pieces) - 1))
        response = client.read_message()
        assert final_done_status(response) & DONE_ERROR == 0
        # The INTN value 99 is in the row: length 4, then little-endian.
        assert b"\xd1\x04" + struct.pack("<i", 99) in response
