"""How the server cuts a batch into statements: where SQLite itself says a
statement is complete, and in time that grows with the batch's length
only, whatever the batch is made of."""

import random
import sqlite3
import time

import pytest

from tdsserver_fixture import server_module

split_statements = server_module().split_statements


def split_by_sqlite(batch):
    """The cut SQLite's own sqlite3_complete() defines, found by asking it
    about every semicolon (slow on long batches, but its word)."""
    statements = []
    start = 0
    for position, char in enumerate(batch):
        if char == ";" and sqlite3.complete_statement(batch[start:position + 1]):
            statements.append(batch[start:position])
            start = position + 1
    statements.append(batch[start:])
    return [s for s in statements if s.strip()]


BATCHES = {
    "plain statements": ("select 1; select 2", ["select 1", " select 2"]),
    "empty statements": (";; select 1 ;;", [" select 1 "]),
    "a semicolon in a string": ("select 'a;b'; select 2", ["select 'a;b'", " select 2"]),
    "a doubled quote in a string": ("select 'it''s;'; select 2", ["select 'it''s;'", " select 2"]),
    "quoted names": ('select "a;b", [c;d], `e;f` from t; x', ['select "a;b", [c;d], `e;f` from t', " x"]),
    "a line comment": ("select 1 -- no; cut\n; select 2", ["select 1 -- no; cut\n", " select 2"]),
    "a block comment": ("select /* ; */ 1; select 2", ["select /* ; */ 1", " select 2"]),
    "an unterminated string": ("select 1; select 'a;b", ["select 1", " select 'a;b"]),
    "an unterminated comment": ("select 1; /* a; b", ["select 1", " /* a; b"]),
    "a trigger body": ("create temp trigger t after insert on x begin select 1; select 2; end; select 3",
                       ["create temp trigger t after insert on x begin select 1; select 2; end", " select 3"]),
    "END of a CASE inside a trigger": (
        "create trigger t after insert on x begin select case when 1 then 2 end; end; select 3",
        ["create trigger t after insert on x begin select case when 1 then 2 end; end", " select 3"]),
    "EXPLAIN before CREATE TRIGGER": ("explain 'x' create trigger t begin select 1; end; select 2",
                                      ["explain 'x' create trigger t begin select 1; end", " select 2"]),
    "words that only look like the keywords": ("select trigger_, endx, created from t; select 2",
                                               ["select trigger_, endx, created from t", " select 2"]),
}


@pytest.mark.parametrize("batch, expected", BATCHES.values(), ids=BATCHES.keys())
def test_a_batch_is_cut_where_sqlite_says_a_statement_is_complete(batch, expected):
    assert split_by_sqlite(batch) == expected
    assert split_statements(batch) == expected


# Pieces that change how a semicolon counts, put together at random.
FRAGMENTS = ["select 1", ";", " ", "\n", "'a;b'", "'", "''", '"x;y"', '"', "[a;b]", "[", "`q;`", "--",
             "-- c;\n", "/*", "*/", "/* c; */", "-", "*", "/", "create", "CREATE", "temp", "temporary",
             "trigger", "TRIGGER", "begin", "end", "END", "explain", "case", "endx", "t1", "$v", "ə", "(", ")",
             "create trigger t after insert on x begin ", "CREATE TEMP TRIGGER t BEGIN", "explain create trigger",
             "; end", "end;", "create/**/trigger"]


def test_random_batches_are_cut_as_sqlite_cuts_them():
    chance = random.Random(20240611)
    for _ in range(5000):
        batch = "".join(chance.choice(FRAGMENTS) for _ in range(chance.randint(1, 20)))
        assert split_statements(batch) == split_by_sqlite(batch), batch


SEMICOLONS = 200_000
LONG_BATCHES = {
    "inside a string": "select '" + ";" * SEMICOLONS + "'",
    "inside a line comment": "select 1 -- " + ";" * SEMICOLONS + "\n",
    "inside a block comment": "select 1 /* " + ";" * SEMICOLONS + " */",
    "inside a trigger body": "create trigger t after insert on x begin " + "select 1;" * SEMICOLONS + " end;",
    "ending statements": "select 1;" * SEMICOLONS,
}


@pytest.mark.parametrize("batch", LONG_BATCHES.values(), ids=LONG_BATCHES.keys())
def test_many_semicolons_cost_time_in_proportion_to_the_batch(batch):
    started = time.monotonic()
    statements = split_statements(batch)
    # One pass takes a fraction of this; asking SQLite at every semicolon
    # took about 6 s for the string alone.
    assert time.monotonic() - started < 2.0
    assert ";".join(statements) == batch.removesuffix(";")
