"""A minimal ODBC client over unixODBC through ctypes: the same driver chain
(unixODBC -> FreeTDS) that the updaters use under Wine, without needing a
Python ODBC package. Enough to connect, run statements, describe columns,
fetch values whole (long ones by repeated SQLGetData) and close a cursor
early."""

import ctypes

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_DRIVER_NOPROMPT = 0
SQL_NTS = -3
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA = 0, 1, 100
SQL_NULL_DATA, SQL_NO_TOTAL = -1, -4
SQL_PARAM_INPUT = 1

# SQL types as the driver reports them.
SQL_INTEGER, SQL_BIGINT, SQL_FLOAT, SQL_DOUBLE = 4, -5, 6, 8
SQL_WVARCHAR, SQL_WLONGVARCHAR = -9, -10
SQL_VARBINARY, SQL_LONGVARBINARY = -3, -4

SQL_C_SBIGINT, SQL_C_DOUBLE, SQL_C_WCHAR, SQL_C_BINARY = -25, 8, -8, -2

_FETCH_AS = {
    SQL_INTEGER: SQL_C_SBIGINT, SQL_BIGINT: SQL_C_SBIGINT,
    SQL_FLOAT: SQL_C_DOUBLE, SQL_DOUBLE: SQL_C_DOUBLE,
    SQL_WVARCHAR: SQL_C_WCHAR, SQL_WLONGVARCHAR: SQL_C_WCHAR,
    SQL_VARBINARY: SQL_C_BINARY, SQL_LONGVARBINARY: SQL_C_BINARY,
}

_odbc = ctypes.CDLL("libodbc.so.2")
# Every ODBC call returns a 16-bit SQLRETURN; read it as one, not as an int.
for _name in ("SQLAllocHandle", "SQLSetEnvAttr", "SQLDriverConnectW", "SQLDisconnect", "SQLFreeHandle",
              "SQLGetDiagRecW", "SQLExecDirectW", "SQLBindParameter", "SQLNumResultCols", "SQLDescribeColW",
              "SQLRowCount", "SQLFetch", "SQLGetData", "SQLMoreResults", "SQLCloseCursor"):
    getattr(_odbc, _name).restype = ctypes.c_int16
_handle = ctypes.c_void_p
_len = ctypes.c_int64      # SQLLEN
_ulen = ctypes.c_uint64    # SQLULEN


def _wide(text):
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


class OdbcError(Exception):
    """A failed ODBC call, with every diagnostic record as (state, native, text)."""

    def __init__(self, call, records):
        self.records = records
        super().__init__(f"{call}: " + "; ".join(f"[{s}] ({n}) {t}" for s, n, t in records))

    @property
    def natives(self):
        return [native for _, native, _ in self.records]

    @property
    def texts(self):
        return [text for _, _, text in self.records]


def _diagnostics(kind, handle):
    records = []
    for number in range(1, 20):
        state = ctypes.create_string_buffer(12)
        native = ctypes.c_int32()
        text = ctypes.create_string_buffer(2048)
        length = ctypes.c_int16()
        rc = _odbc.SQLGetDiagRecW(ctypes.c_int16(kind), handle, ctypes.c_int16(number), state,
                                  ctypes.byref(native), text, ctypes.c_int16(1024), ctypes.byref(length))
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            break
        records.append((state.raw[:10].decode("utf-16-le"), native.value,
                        text.raw[:2 * length.value].decode("utf-16-le")))
    return records


def _check(rc, call, kind, handle):
    if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
        raise OdbcError(call, _diagnostics(kind, handle))
    return rc


class Column:
    def __init__(self, name, sql_type, size):
        self.name = name
        self.sql_type = sql_type
        self.size = size

    def __repr__(self):
        return f"Column({self.name!r}, type={self.sql_type}, size={self.size})"


class Connection:
    def __init__(self, connection_string):
        self.env = _handle()
        self.dbc = _handle()
        _odbc.SQLAllocHandle(ctypes.c_int16(SQL_HANDLE_ENV), None, ctypes.byref(self.env))
        _odbc.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(SQL_OV_ODBC3), 0)
        _odbc.SQLAllocHandle(ctypes.c_int16(SQL_HANDLE_DBC), self.env, ctypes.byref(self.dbc))
        rc = _odbc.SQLDriverConnectW(self.dbc, None, _wide(connection_string), ctypes.c_int16(SQL_NTS),
                                     None, ctypes.c_int16(0), None, ctypes.c_uint16(SQL_DRIVER_NOPROMPT))
        try:
            _check(rc, "SQLDriverConnectW", SQL_HANDLE_DBC, self.dbc)
        except OdbcError:
            self._free()
            raise
        self.connected = True

    def cursor(self):
        return Cursor(self)

    def query(self, sql):
        """Runs `sql` and returns (columns, rows) of its first result."""
        with self.cursor() as cursor:
            cursor.execute(sql)
            return cursor.columns, cursor.fetchall()

    def close(self):
        if self.connected:
            _odbc.SQLDisconnect(self.dbc)
            self.connected = False
        self._free()

    def _free(self):
        if self.dbc:
            _odbc.SQLFreeHandle(ctypes.c_int16(SQL_HANDLE_DBC), self.dbc)
            self.dbc = _handle()
        if self.env:
            _odbc.SQLFreeHandle(ctypes.c_int16(SQL_HANDLE_ENV), self.env)
            self.env = _handle()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Cursor:
    def __init__(self, connection):
        self.stmt = _handle()
        _check(_odbc.SQLAllocHandle(ctypes.c_int16(SQL_HANDLE_STMT), connection.dbc, ctypes.byref(self.stmt)),
               "SQLAllocHandle", SQL_HANDLE_DBC, connection.dbc)
        self.columns = []
        self._keep = []

    def _check(self, rc, call):
        return _check(rc, call, SQL_HANDLE_STMT, self.stmt)

    def execute(self, sql, parameters=()):
        """Runs `sql`; `parameters` (ints or texts) are bound to its ? marks,
        which makes the driver send the statement as a procedure call."""
        self._keep = []
        for number, value in enumerate(parameters, start=1):
            self._bind(number, value)
        rc = _odbc.SQLExecDirectW(self.stmt, _wide(sql), ctypes.c_int32(SQL_NTS))
        if rc == SQL_NO_DATA:  # a statement with neither rows nor a row count
            self.columns = []
            return
        self._check(rc, "SQLExecDirectW")
        self._describe()

    def _bind(self, number, value):
        if isinstance(value, int):
            buffer, c_type, sql_type, size = ctypes.c_int64(value), SQL_C_SBIGINT, SQL_BIGINT, 19
            length = _len(8)
        else:
            data = value.encode("utf-16-le")
            buffer, c_type, sql_type, size = ctypes.create_string_buffer(data), SQL_C_WCHAR, SQL_WVARCHAR, len(value)
            length = _len(len(data))
        self._keep += [buffer, length]
        self._check(_odbc.SQLBindParameter(self.stmt, ctypes.c_uint16(number), ctypes.c_int16(SQL_PARAM_INPUT),
                                           ctypes.c_int16(c_type), ctypes.c_int16(sql_type), _ulen(max(size, 1)),
                                           ctypes.c_int16(0), ctypes.byref(buffer), _len(ctypes.sizeof(buffer)),
                                           ctypes.byref(length)), "SQLBindParameter")

    def _describe(self):
        count = ctypes.c_int16()
        self._check(_odbc.SQLNumResultCols(self.stmt, ctypes.byref(count)), "SQLNumResultCols")
        self.columns = []
        for number in range(1, count.value + 1):
            name = ctypes.create_string_buffer(512)
            name_length, sql_type, decimals, nullable = ctypes.c_int16(), ctypes.c_int16(), ctypes.c_int16(), ctypes.c_int16()
            size = _ulen()
            self._check(_odbc.SQLDescribeColW(self.stmt, ctypes.c_uint16(number), name, ctypes.c_int16(256),
                                              ctypes.byref(name_length), ctypes.byref(sql_type), ctypes.byref(size),
                                              ctypes.byref(decimals), ctypes.byref(nullable)), "SQLDescribeColW")
            self.columns.append(Column(name.raw[:2 * name_length.value].decode("utf-16-le"),
                                       sql_type.value, size.value))

    def row_count(self):
        count = _len()
        self._check(_odbc.SQLRowCount(self.stmt, ctypes.byref(count)), "SQLRowCount")
        return count.value

    def fetchone(self):
        rc = _odbc.SQLFetch(self.stmt)
        if rc == SQL_NO_DATA:
            return None
        self._check(rc, "SQLFetch")
        return tuple(self._get(number, column) for number, column in enumerate(self.columns, start=1))

    def fetchall(self):
        rows = []
        while (row := self.fetchone()) is not None:
            rows.append(row)
        return rows

    def _get(self, number, column):
        c_type = _FETCH_AS.get(column.sql_type, SQL_C_WCHAR)
        indicator = _len()
        if c_type in (SQL_C_SBIGINT, SQL_C_DOUBLE):
            value = ctypes.c_int64() if c_type == SQL_C_SBIGINT else ctypes.c_double()
            self._check(_odbc.SQLGetData(self.stmt, ctypes.c_uint16(number), ctypes.c_int16(c_type),
                                         ctypes.byref(value), _len(8), ctypes.byref(indicator)), "SQLGetData")
            return None if indicator.value == SQL_NULL_DATA else value.value
        # Long data: call SQLGetData until it reports no more; a text buffer
        # keeps room for its terminating zero.
        terminator = 2 if c_type == SQL_C_WCHAR else 0
        buffer = ctypes.create_string_buffer(1 << 20)
        parts = []
        while True:
            rc = _odbc.SQLGetData(self.stmt, ctypes.c_uint16(number), ctypes.c_int16(c_type), buffer,
                                  _len(len(buffer)), ctypes.byref(indicator))
            if rc == SQL_NO_DATA:
                break
            self._check(rc, "SQLGetData")
            if indicator.value == SQL_NULL_DATA:
                return None
            if indicator.value == SQL_NO_TOTAL or indicator.value > len(buffer) - terminator:
                parts.append(buffer.raw[:len(buffer) - terminator])
            else:
                parts.append(buffer.raw[:indicator.value])
                break
        data = b"".join(parts)
        return data.decode("utf-16-le") if c_type == SQL_C_WCHAR else data

    def more_results(self):
        rc = _odbc.SQLMoreResults(self.stmt)
        if rc == SQL_NO_DATA:
            return False
        self._check(rc, "SQLMoreResults")
        self._describe()
        return True

    def close_cursor(self):
        """Closes the result before all of it has been read; the driver then
        cancels the rest with an ATTENTION."""
        self._check(_odbc.SQLCloseCursor(self.stmt), "SQLCloseCursor")

    def close(self):
        if self.stmt:
            _odbc.SQLFreeHandle(ctypes.c_int16(SQL_HANDLE_STMT), self.stmt)
            self.stmt = _handle()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
