import os

import pytest

from tdsserver_fixture import start_server

# Contents shared by the tests of a module: one row per kind of value.
PASSWORD = "Gizli-Söz 1"
ARCHIVE = bytes(range(256)) * 40 + b"tail"       # longer than one 4096-byte packet
LARGE = os.urandom(3 * 1024 * 1024 + 17)          # a few MB, odd length

TYPES_SCHEMA = [
    "create table blobs (QZyenileVer int, QZfileage int, QZFayl blob)",
    "create table kinds (i int, b bigint, f float, t text, v varchar(20), d blob)",
    "create table empty (QZyenileVer int, QZFayl blob)",
    "create table large (id int, data blob)",
]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """One server per test module, over a fresh database."""
    tmp = tmp_path_factory.mktemp("tds")
    running = start_server(tmp, rows=[{"QZyenileVer": 1, "QZfileage": 1234567, "QZFayl": ARCHIVE}],
                           password=PASSWORD, schema=TYPES_SCHEMA)
    with running.sqlite() as db:
        db.executemany("insert into kinds values (?, ?, ?, ?, ?, ?)", [
            (7, 5_000_000_000, 1.5, "Yüklənir ğı", "short", b"\x00\x01\xff"),
            (-2147483648, -1, -0.25, "", "", b""),
            (None, None, None, None, None, None),
        ])
        db.execute("insert into large values (1, ?)", (LARGE,))
    yield running
    assert running.stop() == 0
    assert running.intact()
