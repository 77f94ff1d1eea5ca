"""The stand-in server as the updaters meet it: through unixODBC and FreeTDS's
"SQL Server" driver, at each TDS version FreeTDS can speak."""

import os
import socket

import pytest

from conftest import ARCHIVE, LARGE, PASSWORD
from odbc_client import (SQL_BIGINT, SQL_DOUBLE, SQL_INTEGER, SQL_LONGVARBINARY, SQL_VARBINARY,
                         SQL_WLONGVARCHAR, SQL_WVARCHAR, Connection, OdbcError)

KINDS_ROWS = [
    (7, 5_000_000_000, 1.5, "Yüklənir ğı", "short", b"\x00\x01\xff"),
    (-2147483648, -1, -0.25, "", "", b""),
    (None, None, None, None, None, None),
]


def connect(server, **kwargs):
    return Connection(server.connection_string(**kwargs))


@pytest.mark.parametrize("version", ["7.1", "7.2", "7.3", "7.4"])
def test_every_kind_of_value_reads_back_exactly(server, version):
    with connect(server, extra=f"TDS_Version={version};") as db:
        _, rows = db.query("select i, b, f, t, v, d from kinds")
    assert rows == KINDS_ROWS


def test_column_types_are_those_sql_server_would_report(server):
    with connect(server) as db:
        columns, _ = db.query("select i, b, f, t, v, d from kinds")
    assert [(c.name, c.sql_type, c.size) for c in columns] == [
        ("i", SQL_INTEGER, 10),
        ("b", SQL_BIGINT, 19),
        ("f", SQL_DOUBLE, 53),
        ("t", SQL_WVARCHAR, 0),       # NVARCHAR(MAX)
        ("v", SQL_WVARCHAR, 20),      # NVARCHAR(20)
        ("d", SQL_VARBINARY, 0),      # VARBINARY(MAX)
    ]


def test_before_tds_7_2_long_columns_are_ntext_and_image(server):
    with connect(server, extra="TDS_Version=7.1;") as db:
        columns, _ = db.query("select t, d from kinds")
    assert [c.sql_type for c in columns] == [SQL_WLONGVARCHAR, SQL_LONGVARBINARY]


@pytest.mark.parametrize("sql, expected_type, expected", [
    ("select 1", SQL_INTEGER, 1),
    ("select 5000000000", SQL_BIGINT, 5_000_000_000),
    ("select 2.5", SQL_DOUBLE, 2.5),
    ("select 'mətn'", SQL_WVARCHAR, "mətn"),
    ("select x'00ff10'", SQL_VARBINARY, b"\x00\xff\x10"),
    ("select NULL", SQL_INTEGER, None),
    ("select count(*) from kinds", SQL_INTEGER, 3),
])
def test_expressions_take_the_type_of_their_value(server, sql, expected_type, expected):
    with connect(server) as db:
        columns, rows = db.query(sql)
    assert columns[0].sql_type == expected_type
    assert rows == [(expected,)]


def test_a_column_holding_values_its_declared_type_cannot_carry_is_sent_as_text(server):
    # SQLite keeps 'abc' as text in an int column; SQL Server has no such
    # column, so the values decide.
    with connect(server) as db:
        columns, rows = db.query("select v from mixed order by rowid")
    assert columns[0].sql_type == SQL_WVARCHAR
    assert rows == [("1",), ("abc",), ("1.5",)]


@pytest.mark.parametrize("version", ["7.1", "7.4"])
@pytest.mark.parametrize("sql, expected", [
    ("select QZFayl from blobs", ARCHIVE),                 # more than one packet
    ("select data from large", LARGE),                     # a few MB, streamed from the file
    ("select data from large where id = 1", LARGE),        # a few MB, fetched whole
    ("select d from kinds where i = -2147483648", b""),    # empty, not NULL
])
def test_blobs_read_back_byte_for_byte(server, version, sql, expected):
    with connect(server, extra=f"TDS_Version={version};") as db:
        _, rows = db.query(sql)
    assert len(rows) == 1
    assert rows[0][0] == expected


def test_an_empty_table_gives_its_columns_and_no_row(server):
    with connect(server) as db:
        columns, rows = db.query("select QZyenileVer, QZFayl from empty")
    assert [(c.name, c.sql_type) for c in columns] == [("QZyenileVer", SQL_INTEGER), ("QZFayl", SQL_VARBINARY)]
    assert rows == []


@pytest.mark.parametrize("user, password, database, natives, message", [
    ("daimi", "wrong", "RS", [18456], "Login failed for user 'daimi'."),
    ("someone", PASSWORD, "RS", [18456], "Login failed for user 'someone'."),
    ("daimi", PASSWORD[:-1], "RS", [18456], "Login failed for user 'daimi'."),
    ("daimi", PASSWORD, "Other", [18456, 4060],
     'Cannot open database "Other" requested by the login. The login failed.'),
])
def test_a_refused_login_gets_sql_servers_errors(server, user, password, database, natives, message):
    with pytest.raises(OdbcError) as refused:
        connect(server, user=user, password=password, database=database)
    assert sorted(n for n in refused.value.natives if n) == sorted(natives)
    assert any(text.endswith(message) for text in refused.value.texts)


def test_user_and_database_names_ignore_case_but_the_password_does_not(server):
    with connect(server, user="DAIMI", database="rs") as db:
        assert db.query("select 1")[1] == [(1,)]
    with pytest.raises(OdbcError):
        connect(server, password=PASSWORD.upper())


@pytest.mark.parametrize("sql, native, message", [
    ("select nope from blobs", 207, "Invalid column name 'nope'."),
    ("select QZyenileVer from nope", 208, "Invalid object name 'nope'."),
    ("selec 1", 102, None),
    ("select 1 from blobs where", 102, None),
])
def test_statement_errors_carry_sql_servers_numbers_and_leave_the_connection_usable(server, sql, native, message):
    with connect(server) as db:
        with pytest.raises(OdbcError) as failed:
            db.query(sql)
        assert failed.value.natives[0] == native
        if message:
            assert failed.value.texts[0].endswith(message)
        assert db.query("select QZyenileVer from blobs")[1] == [(1,)]


def test_one_connection_runs_many_statements(server):
    with connect(server) as db:
        for age in range(5):
            assert db.query(f"select QZfileage + {age} from blobs")[1] == [(1234567 + age,)]
        with db.cursor() as cursor:
            cursor.execute("select 1; select 'two', 3")
            assert cursor.fetchall() == [(1,)]
            assert cursor.more_results()
            assert cursor.fetchall() == [("two", 3)]
            assert not cursor.more_results()


def test_bound_parameters_reach_the_statement(server):
    with connect(server) as db, db.cursor() as cursor:
        cursor.execute("select b from kinds where i = ? and t = ?", (7, "Yüklənir ğı"))
        assert cursor.fetchall() == [(5_000_000_000,)]
        cursor.close_cursor()
        cursor.execute("select count(*) from kinds where i > ?", (0,))
        assert cursor.fetchall() == [(1,)]


def test_closing_a_result_early_cancels_it_and_the_connection_goes_on(server):
    with connect(server) as db:
        with db.cursor() as cursor:
            cursor.execute("select id, data from many")
            first = cursor.fetchone()
            cursor.close_cursor()          # FreeTDS sends ATTENTION and waits for its DONE
        assert first[0] == 0
        with db.cursor() as cursor:
            cursor.execute("select data from large")
            assert cursor.fetchone()[0] == LARGE
            cursor.close_cursor()          # the one row was read, its DONE was not
        assert db.query("select count(*) from many")[1] == [(MANY_ROWS,)]


def test_statements_that_change_data_report_their_row_count(server):
    with connect(server) as db, db.cursor() as cursor:
        cursor.execute("update scratch set n = n + 1")
        assert cursor.row_count() == 3


def test_the_query_log_holds_each_batch_on_one_line(server):
    with connect(server) as db:
        db.query("select QZyenileVer,\r\n  QZfileage\nfrom blobs")
    assert server.queries()[-1] == "select QZyenileVer,   QZfileage from blobs"


@pytest.mark.parametrize("sql, parameters", [
    ("select QZfileage from blobs", ()),              # a batch
    ("select count(*) from kinds where i > ?", (0,)),  # a procedure call
])
def test_the_query_log_names_the_process_and_host_that_sent_each_statement(server, sql, parameters):
    # FreeTDS runs inside this process, so its login carries this process's id.
    with connect(server) as db, db.cursor() as cursor:
        cursor.execute(sql, parameters)
        cursor.fetchall()
    assert server.query_log_entries()[-1] == (os.getpid(), socket.gethostname(), sql.replace("?", "@P1"))


def test_the_password_is_never_logged(server):
    with pytest.raises(OdbcError):
        connect(server, password="wrong-" + PASSWORD)
    with connect(server) as db:
        db.query("select 1")
    assert PASSWORD not in "\n".join(server.queries())
    assert PASSWORD not in server.stderr()
    with open(f"/proc/{server.process.pid}/cmdline", "rb") as cmdline:
        assert PASSWORD.encode() not in cmdline.read()


MANY_ROWS = 200


@pytest.fixture(scope="module", autouse=True)
def extra_tables(server):
    with server.sqlite() as db:
        db.execute("create table mixed (v int)")
        db.executemany("insert into mixed values (?)", [(1,), ("abc",), (1.5,)])
        db.execute("create table many (id int, data blob)")
        db.executemany("insert into many values (?, zeroblob(65536))", [(i,) for i in range(MANY_ROWS)])
        db.execute("create table scratch (n int)")
        db.executemany("insert into scratch values (?)", [(1,), (2,), (3,)])



@pytest.mark.parametrize("sql, expected", [
    ("SET TEXTSIZE 2147483647", []),
    ("IF @@TRANCOUNT > 0 COMMIT TRAN", []),
    ("SET NOCOUNT ON select QZyenileVer from blobs", [(1,)]),
    ("SET FMTONLY ON select QZyenileVer, QZFayl from blobs SET FMTONLY OFF", []),
])
def test_t_sql_session_statements_are_answered_without_touching_sqlite(server, sql, expected):
    with connect(server) as db, db.cursor() as cursor:
        cursor.execute(sql)
        assert (cursor.fetchall() if cursor.columns else []) == expected
    assert server.queries()[-1] == sql
