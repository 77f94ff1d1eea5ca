#!/usr/bin/env python3
"""A small stand-in for Microsoft SQL Server: TDS 7.0-7.4 on a TCP port, with
the client's statements run on a SQLite database.

SQL Server cannot be installed where the updaters are built and tested, yet
they reach their database through FreeTDS exactly as they would reach the real
one. This server gives FreeTDS (its ODBC driver, tsql, bsqldb, freebcp) what
it needs: PRELOGIN without TLS, a LOGIN7 checked against one user, password
and database, SQL batches run on SQLite, results as typed TDS tokens (INT,
BIGINT, FLOAT, NVARCHAR, VARBINARY(MAX), NULL), errors with SQL Server's
numbers, and ATTENTION. Large blobs are streamed in PLP chunks straight from
SQLite's incremental blob I/O, so a 256 MB archive costs little memory.

Everything arriving on the socket is untrusted: every length is checked
before use, and a malformed, truncated or unexpected message ends that
connection only. The password is never logged; of the login packet, only
the client's process id and host name are.

It is a test stand-in, listening on loopback, but whatever can connect to
it must not be able to use it to hurt the machine it runs on. So it
refuses:
  - a client that has not finished its login --login-timeout seconds after
    connecting (default 10), however slowly it keeps sending;
  - connections past --max-connections (default 64): they are closed at
    once, each connection costing a thread and descriptors;
  - statements that open a database file of the client's choosing (ATTACH
    DATABASE, VACUUM INTO): they would write anywhere the server may;
  - prepared statements past --max-prepared per connection (default 1024)
    or past MAX_PREPARED_CHARS (about a million) characters of text.
When descriptors or memory run short it stops accepting for a moment
rather than spin or die, and goes on once a connection ends. It watches its
sockets with poll, which has no limit of 1,024 descriptors, and splits
batches into statements in one pass, however many semicolons they hold.

    tds_server.py --host 127.0.0.1 --port 0 --db blobs.sqlite \\
        --user daimi --password PW --database RS [--query-log FILE] \\
        [--login-timeout SECONDS] [--max-connections N] [--max-prepared N]

The query log has one line per SQL batch the server ran: the client's
process id and host name as its LOGIN7 gave them, each followed by a tab,
then the statement with its line breaks made spaces. Several programs may
reach one server; the first two fields tell whose statement a line is.

Prints "listening on HOST:PORT" once it accepts connections; SIGTERM or
SIGINT stops it with exit code 0. The password may come from the environment
variable TDS_SERVER_PASSWORD instead of --password (so that it does not show
in the process list).
"""

import argparse
import errno
import hmac
import os
import re
import selectors
import signal
import socket
import sqlite3
import struct
import sys
import threading
import time

# --- Packets ---------------------------------------------------------------

PACKET_HEADER = struct.Struct(">BBHHBB")  # type, status, length, spid, id, window
PACKET_HEADER_SIZE = PACKET_HEADER.size

PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

STATUS_EOM = 0x01
# What a logged-in client may send.
REQUEST_TYPES = (PKT_SQL_BATCH, PKT_RPC, PKT_ATTENTION)

DEFAULT_PACKET_SIZE = 4096
MIN_PACKET_SIZE = 512
MAX_PACKET_SIZE = 32767

# Bounds on what one client may make the server hold in memory.
MAX_LOGIN_MESSAGE = 128 * 1024
MAX_BATCH_MESSAGE = 16 * 1024 * 1024
# A client that stops in the middle of a message is given this long.
MID_MESSAGE_TIMEOUT = 30.0
# Defaults of the bounds the command line may change: the time from
# connecting to a finished login, the connections served at once, and the
# statements one connection may keep prepared.
LOGIN_TIMEOUT = 10.0
MAX_CONNECTIONS = 64
MAX_PREPARED = 1024
# The text of all the statements one connection keeps prepared, in characters.
MAX_PREPARED_CHARS = 1024 * 1024
# Out of descriptors or memory, the listener waits this long before it
# accepts again: the waiting clients stay queued until a connection ends.
ACCEPT_RETRY_DELAY = 0.1

# --- Tokens ----------------------------------------------------------------

TOKEN_COLMETADATA = 0x81
TOKEN_ERROR = 0xAA
TOKEN_LOGINACK = 0xAD
TOKEN_ROW = 0xD1
TOKEN_ENVCHANGE = 0xE3
TOKEN_DONE = 0xFD
TOKEN_DONEPROC = 0xFE
TOKEN_DONEINPROC = 0xFF
TOKEN_RETURNSTATUS = 0x79
TOKEN_RETURNVALUE = 0xAC

DONE_FINAL = 0x0000
DONE_MORE = 0x0001
DONE_ERROR = 0x0002
DONE_COUNT = 0x0010
DONE_ATTN = 0x0020

CURCMD_SELECT = 0xC1

ENV_DATABASE = 1
ENV_PACKET_SIZE = 4
ENV_COLLATION = 7

# TDS versions by their first byte, as LOGIN7 and LOGINACK carry them.
TDS70, TDS71, TDS72, TDS73, TDS74 = 0x70, 0x71, 0x72, 0x73, 0x74
LOGINACK_VERSION = {
    TDS70: 0x70000000,
    TDS71: 0x71000001,
    TDS72: 0x72090002,
    TDS73: 0x730B0003,
    TDS74: 0x74000004,
}

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409 with its flags, sort id 52.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])

SERVER_PROGRAM = "Microsoft SQL Server"
SERVER_VERSION = bytes([15, 0, 0x07, 0xD0])  # 15.0.2000

# --- Data types ------------------------------------------------------------

TYPE_INTN = 0x26
TYPE_FLTN = 0x6D
TYPE_NVARCHAR = 0xE7
TYPE_BIGVARBINARY = 0xA5
TYPE_NTEXT = 0x63
TYPE_IMAGE = 0x22

MAX_LENGTH = 0xFFFF  # the maximum length that marks NVARCHAR(MAX) / VARBINARY(MAX)
NVARCHAR_LIMIT = 4000
PLP_NULL = 0xFFFFFFFFFFFFFFFF
BLOB_CHUNK = 1024 * 1024
COLUMN_NULLABLE = 0x0001
# NTEXT and IMAGE (before TDS 7.2) carry a text pointer and a time stamp.
TEXT_POINTER = bytes(16)
TEXT_TIMESTAMP = bytes(8)

# Rows read ahead to choose the columns' types before the first row is sent:
# this many, or fewer once their values hold this many bytes.
PREFETCH_ROWS = 1000
PREFETCH_BYTES = 8 * 1024 * 1024

# SQL Server's login and statement errors, by number.
ERR_LOGIN_FAILED = 18456
ERR_CANNOT_OPEN_DATABASE = 4060
ERR_INVALID_COLUMN = 207
ERR_INVALID_OBJECT = 208
ERR_SYNTAX = 102
ERR_GENERAL = 50000
ERR_NOT_SUPPORTED = 50001
ERR_NO_SUCH_HANDLE = 8179


CLIENT_DISCONNECTED = "client disconnected"  # the ordinary end, not worth a log line


class ConnectionEnded(Exception):
    """The client closed the connection or broke the protocol; ends this
    connection only. The text names what happened, never the data."""


class StatementError(Exception):
    """A statement failed; sent to the client as an ERROR token."""

    def __init__(self, number, message, severity=16, state=1):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity
        self.state = state


# --- Encoding helpers ------------------------------------------------------

def ucs2(text):
    return text.encode("utf-16-le", errors="surrogatepass")


def b_varchar(text):
    """Text with a one-byte length in characters (at most 255 of them)."""
    data = ucs2(text[:255])
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    """Text with a two-byte length in characters."""
    data = ucs2(text[:0xFFFF])
    return struct.pack("<H", len(data) // 2) + data


def token_with_length(token, body):
    return bytes([token]) + struct.pack("<H", len(body)) + body


def env_change(kind, new, old):
    return token_with_length(TOKEN_ENVCHANGE, bytes([kind]) + new + old)


def done_token(status, rows, level, curcmd=0, token=TOKEN_DONE):
    count = struct.pack("<Q", rows) if level >= TDS72 else struct.pack("<I", rows & 0xFFFFFFFF)
    return bytes([token]) + struct.pack("<HH", status, curcmd) + count


def error_token(error, level):
    line = struct.pack("<I", 1) if level >= TDS72 else struct.pack("<H", 1)
    body = (struct.pack("<iBB", error.number, error.state, error.severity)
            + us_varchar(error.message) + b_varchar("") + b_varchar("") + line)
    return token_with_length(TOKEN_ERROR, body)


# --- The packet layer ------------------------------------------------------

class PacketChannel:
    """Reads whole messages (packets up to the one marked end-of-message)
    and cuts responses into packets of the negotiated size."""

    def __init__(self, sock):
        self.sock = sock
        self.packet_size = DEFAULT_PACKET_SIZE
        self.deadline = None  # time.monotonic() by which the login must be done
        self._packet_id = 1
        # poll, not select(): select() cannot watch a descriptor past 1,023.
        self._readable = selectors.PollSelector()
        self._readable.register(sock, selectors.EVENT_READ)

    def _set_timeout(self, idle_allowed):
        """An idle client may wait for ever, one inside a message only so
        long; before its login is done, no client waits past the deadline
        (a client sending a byte now and then included)."""
        timeout = None if idle_allowed else MID_MESSAGE_TIMEOUT
        if self.deadline is not None:
            remaining = self.deadline - time.monotonic()
            if remaining <= 0:
                raise ConnectionEnded("the login was not done in time")
            timeout = remaining if timeout is None else min(timeout, remaining)
        self.sock.settimeout(timeout)

    def _recv_exact(self, count, idle_allowed=False):
        chunks = bytearray()
        while len(chunks) < count:
            self._set_timeout(idle_allowed and not chunks)
            try:
                chunk = self.sock.recv(min(count - len(chunks), 65536))
            except socket.timeout:
                if self.deadline is not None and time.monotonic() >= self.deadline:
                    raise ConnectionEnded("the login was not done in time") from None
                raise ConnectionEnded("client stalled in the middle of a packet") from None
            except ConnectionResetError:
                chunk = b""
            except OSError as error:
                raise ConnectionEnded(f"receive failed: {error.strerror}") from None
            if not chunk:
                if chunks:
                    raise ConnectionEnded("client disconnected in the middle of a packet")
                raise ConnectionEnded(CLIENT_DISCONNECTED)
            chunks += chunk
        return bytes(chunks)

    def read_packet(self, waiting, accept):
        """One packet: (type, status, payload). `waiting` allows an idle client
        to take its time before the header; inside a message it may not. A
        type outside `accept` ends the connection before its payload is read."""
        header = self._recv_exact(PACKET_HEADER_SIZE, idle_allowed=waiting)
        kind, status, length, _, _, _ = PACKET_HEADER.unpack(header)
        if kind not in accept:
            raise ConnectionEnded(f"packet type {kind} is not expected here")
        if length < PACKET_HEADER_SIZE:
            raise ConnectionEnded(f"packet length {length} is shorter than its header")
        return kind, status, self._recv_exact(length - PACKET_HEADER_SIZE)

    def read_message(self, accept, limit):
        kind, status, payload = self.read_packet(waiting=True, accept=accept)
        message = bytearray(payload)
        while not status & STATUS_EOM:
            try:
                next_kind, status, payload = self.read_packet(waiting=False, accept=(kind, PKT_ATTENTION))
            except ConnectionEnded as reason:
                if str(reason) == CLIENT_DISCONNECTED:
                    raise ConnectionEnded("client disconnected in the middle of a message") from None
                raise
            if next_kind == PKT_ATTENTION:
                # The client gave up sending this message.
                return PKT_ATTENTION, b""
            if next_kind != kind:
                raise ConnectionEnded(f"packet type changed from {kind} to {next_kind} inside a message")
            message += payload
            if len(message) > limit:
                raise ConnectionEnded(f"message longer than {limit} bytes")
        if len(message) > limit:
            raise ConnectionEnded(f"message longer than {limit} bytes")
        return kind, bytes(message)

    def attention_waiting(self):
        """True when the client has sent ATTENTION while a response is being
        sent. Anything else arriving then breaks the protocol."""
        if not self._readable.select(0):
            return False
        self.read_packet(waiting=False, accept=(PKT_ATTENTION,))
        return True

    def send_packets(self, payload, last):
        """Sends the payload as full packets; the last one carries EOM when
        `last` is set (an empty payload then still sends one header)."""
        size = self.packet_size - PACKET_HEADER_SIZE
        view = memoryview(payload)
        out = bytearray()
        start = 0
        while True:
            piece = view[start:start + size]
            start += len(piece)
            final = last and start >= len(view)
            out += PACKET_HEADER.pack(PKT_REPLY, STATUS_EOM if final else 0,
                                      len(piece) + PACKET_HEADER_SIZE, 0, self._packet_id, 0)
            out += piece
            self._packet_id = (self._packet_id + 1) & 0xFF
            if start >= len(view):
                break
        # A client that does not read what it asked for stalls like one that
        # stops inside a message.
        self._set_timeout(idle_allowed=False)
        try:
            self.sock.sendall(out)
        except OSError as error:
            raise ConnectionEnded(f"send failed: {error.strerror or error}") from None


class ResponseWriter:
    """Collects one response's token stream and sends it in packets as it
    grows, so a long result never sits whole in memory. Between sends it
    looks for an ATTENTION from the client; once one came, `cancelled` is set
    and the producer ends its tokens at the next safe place."""

    FLUSH_AT = 256 * 1024

    def __init__(self, channel):
        self.channel = channel
        self.pending = bytearray()
        self.cancelled = False

    def write(self, data):
        self.pending += data
        if len(self.pending) >= self.FLUSH_AT:
            self._flush_full_packets()

    def _flush_full_packets(self):
        size = self.channel.packet_size - PACKET_HEADER_SIZE
        # Keep at least one byte back: the packet with EOM must carry data.
        full = (len(self.pending) - 1) // size * size
        if full <= 0:
            return
        if not self.cancelled and self.channel.attention_waiting():
            self.cancelled = True
        self.channel.send_packets(memoryview(self.pending)[:full], last=False)
        del self.pending[:full]

    def finish(self):
        self.channel.send_packets(self.pending, last=True)
        self.pending = bytearray()


# --- PRELOGIN and LOGIN7 ---------------------------------------------------

PRELOGIN_VERSION = 0
PRELOGIN_ENCRYPTION = 1
PRELOGIN_INSTOPT = 2
PRELOGIN_THREADID = 3
PRELOGIN_MARS = 4
PRELOGIN_TERMINATOR = 0xFF
ENCRYPT_NOT_SUP = 2


def check_prelogin(payload):
    """Walks the option table so that a broken one ends the connection."""
    position = 0
    while True:
        if position >= len(payload):
            raise ConnectionEnded("PRELOGIN option table has no terminator")
        if payload[position] == PRELOGIN_TERMINATOR:
            return
        if position + 5 > len(payload):
            raise ConnectionEnded("PRELOGIN option entry is truncated")
        offset, length = struct.unpack_from(">HH", payload, position + 1)
        if offset + length > len(payload):
            raise ConnectionEnded("PRELOGIN option points outside the message")
        position += 5


def prelogin_reply():
    options = [
        (PRELOGIN_VERSION, SERVER_VERSION + b"\x00\x00"),
        (PRELOGIN_ENCRYPTION, bytes([ENCRYPT_NOT_SUP])),
        (PRELOGIN_INSTOPT, b"\x00"),
        (PRELOGIN_THREADID, b""),
        (PRELOGIN_MARS, b"\x00"),
    ]
    table = bytearray()
    data = bytearray()
    offset = 5 * len(options) + 1
    for token, value in options:
        table += struct.pack(">BHH", token, offset + len(data), len(value))
        data += value
    return bytes(table) + bytes([PRELOGIN_TERMINATOR]) + bytes(data)


# LOGIN7: fixed part, then offset/length pairs (lengths in characters).
LOGIN7_FIXED = struct.Struct("<IIIIIIBBBBiI")
LOGIN7_HOST = 36
LOGIN7_USER = 40
LOGIN7_PASSWORD = 44
LOGIN7_APP = 48
LOGIN7_DATABASE = 68
LOGIN7_MIN_SIZE = 86  # TDS 7.0 and 7.1 end here; 7.2 adds eight more bytes


class LoginRequest:
    def __init__(self, level, packet_size, user, password, database, client_pid=0, host=""):
        self.level = level
        self.packet_size = packet_size
        self.client_pid = client_pid
        self.host = host
        self.user = user
        self.password = password
        self.database = database

    def __repr__(self):  # keeps the password out of any accidental print
        return f"LoginRequest(user={self.user!r}, database={self.database!r})"


def _login_field(payload, position):
    offset, chars = struct.unpack_from("<HH", payload, position)
    end = offset + 2 * chars
    if end > len(payload):
        raise ConnectionEnded("LOGIN7 field points outside the message")
    return payload[offset:end]


def unscramble_password(data):
    """LOGIN7 hides each password byte by swapping its nibbles and then
    XOR-ing with 0xA5; undo both."""
    out = bytearray(len(data))
    for i, byte in enumerate(data):
        byte ^= 0xA5
        out[i] = ((byte << 4) & 0xF0) | (byte >> 4)
    return bytes(out)


def parse_login7(payload):
    if len(payload) < LOGIN7_MIN_SIZE:
        raise ConnectionEnded("LOGIN7 is shorter than its fixed part")
    fields = LOGIN7_FIXED.unpack_from(payload, 0)
    version, packet_size, client_pid = fields[1], fields[2], fields[4]
    level = version >> 24
    if level < TDS70:
        raise ConnectionEnded(f"TDS version {version:#x} is not served")
    level = min(level, TDS74)
    if packet_size == 0:
        packet_size = DEFAULT_PACKET_SIZE
    packet_size = max(MIN_PACKET_SIZE, min(MAX_PACKET_SIZE, packet_size))

    def text(position):
        return _login_field(payload, position).decode("utf-16-le", errors="replace")

    password = _login_field(payload, LOGIN7_PASSWORD)
    return LoginRequest(level, packet_size, text(LOGIN7_USER),
                        unscramble_password(password), text(LOGIN7_DATABASE), client_pid, text(LOGIN7_HOST))


# --- RPC requests -----------------------------------------------------------

# FreeTDS's ODBC driver sends prepared and parameterised statements as calls
# of these system procedures, by number (or, in older versions, by name).
PROC_EXECUTESQL = 10
PROC_PREPARE = 11
PROC_EXECUTE = 12
PROC_PREPEXEC = 13
PROC_UNPREPARE = 15
PROC_BY_NAME = {"sp_executesql": PROC_EXECUTESQL, "sp_prepare": PROC_PREPARE,
                "sp_execute": PROC_EXECUTE, "sp_prepexec": PROC_PREPEXEC,
                "sp_unprepare": PROC_UNPREPARE}

PARAM_BY_REFERENCE = 0x01

# Parameter types: fixed-length ones by their size, and the families of the
# variable-length ones.
FIXED_TYPES = {0x30: ("<B", int), 0x34: ("<h", int), 0x38: ("<i", int), 0x7F: ("<q", int),
               0x32: ("<B", int), 0x3B: ("<f", float), 0x3E: ("<d", float)}
BYTE_LENGTH_TYPES = {0x26, 0x68, 0x6D}          # INTN, BITN, FLTN
SHORT_TEXT_TYPES = {0xE7: "utf-16-le", 0xEF: "utf-16-le", 0xA7: "cp1252", 0xAF: "cp1252"}
SHORT_BINARY_TYPES = {0xA5, 0xAD}               # VARBINARY, BINARY
LONG_TEXT_TYPES = {0x63: "utf-16-le", 0x23: "cp1252"}  # NTEXT, TEXT
LONG_BINARY_TYPES = {0x22}                      # IMAGE


class ByteReader:
    """Reads a message front to back; any read past its end ends the
    connection, so a lying length can never reach outside the data."""

    def __init__(self, data, what):
        self.data = data
        self.position = 0
        self.what = what

    def at_end(self):
        return self.position >= len(self.data)

    def take(self, count):
        if count < 0 or count > len(self.data) - self.position:
            raise ConnectionEnded(f"{self.what} is truncated")
        start = self.position
        self.position += count
        return self.data[start:self.position]

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]


class RpcParameter:
    def __init__(self, name, by_reference, value):
        self.name = name
        self.by_reference = by_reference
        self.value = value


def _read_plp(reader):
    total = reader.unpack("<Q")
    if total == PLP_NULL:
        return None
    data = bytearray()
    while True:
        chunk = reader.unpack("<I")
        if chunk == 0:
            return bytes(data)
        data += reader.take(chunk)


def _read_parameter_value(reader, kind, level):
    if kind in FIXED_TYPES:
        fmt, convert = FIXED_TYPES[kind]
        return convert(reader.unpack(fmt))
    if kind in BYTE_LENGTH_TYPES:
        reader.take(1)  # maximum length
        size = reader.unpack("<B")
        if size == 0:
            return None
        data = reader.take(size)
        if kind == 0x6D:
            if size not in (4, 8):
                raise ConnectionEnded("FLTN parameter has a bad length")
            return struct.unpack("<f" if size == 4 else "<d", data)[0]
        return int.from_bytes(data, "little", signed=size > 1)
    if kind in SHORT_TEXT_TYPES or kind in SHORT_BINARY_TYPES:
        maximum = reader.unpack("<H")
        if kind in SHORT_TEXT_TYPES and level >= TDS71:
            reader.take(len(COLLATION))
        if maximum == MAX_LENGTH:
            data = _read_plp(reader)
        else:
            size = reader.unpack("<H")
            data = None if size == 0xFFFF else reader.take(size)
        if data is None or kind in SHORT_BINARY_TYPES:
            return data
        return data.decode(SHORT_TEXT_TYPES[kind], errors="replace")
    if kind in LONG_TEXT_TYPES or kind in LONG_BINARY_TYPES:
        reader.take(4)  # maximum length
        if kind in LONG_TEXT_TYPES and level >= TDS71:
            reader.take(len(COLLATION))
        size = reader.unpack("<I")
        if size == 0xFFFFFFFF:
            return None
        data = reader.take(size)
        return data if kind in LONG_BINARY_TYPES else data.decode(LONG_TEXT_TYPES[kind], errors="replace")
    raise StatementError(ERR_NOT_SUPPORTED, f"Parameters of TDS type {kind:#04x} are not supported.")


def parse_rpc(payload, level):
    """(procedure number or name, [RpcParameter]) of the first call in an
    RPC request."""
    reader = ByteReader(payload, "RPC request")
    if level >= TDS72:
        headers_length = reader.unpack("<I")
        reader.take(headers_length - 4)
    name_length = reader.unpack("<H")
    if name_length == 0xFFFF:
        procedure = reader.unpack("<H")
    else:
        name = reader.take(2 * name_length).decode("utf-16-le", errors="replace")
        procedure = PROC_BY_NAME.get(name.lower(), name)
    reader.take(2)  # option flags
    parameters = []
    while not reader.at_end():
        if reader.data[reader.position] in (0x80, 0xFF):
            break  # a further call in the same request; FreeTDS sends one at a time
        name = reader.take(reader.unpack("<B") * 2).decode("utf-16-le", errors="replace")
        status = reader.unpack("<B")
        kind = reader.unpack("<B")
        value = _read_parameter_value(reader, kind, level)
        parameters.append(RpcParameter(name.lstrip("@"), bool(status & PARAM_BY_REFERENCE), value))
    return procedure, parameters


def parameter_names(definitions):
    """The names declared in a parameter list such as "@P1 int,@P2 nvarchar(10)"."""
    return re.findall(r"@(\w+)", definitions or "")


def return_value_token(ordinal, name, value, level):
    """An INT output parameter (a prepared statement's handle)."""
    user_type = struct.pack("<I", 0) if level >= TDS72 else struct.pack("<H", 0)
    return (bytes([TOKEN_RETURNVALUE]) + struct.pack("<H", ordinal) + b_varchar(name)
            + bytes([PARAM_BY_REFERENCE]) + user_type + struct.pack("<H", COLUMN_NULLABLE)
            + bytes([TYPE_INTN, 4, 4]) + struct.pack("<i", value))


class NullParameters(dict):
    """Binds every parameter that has no value to NULL (for a statement
    described before it runs)."""

    def __missing__(self, key):
        return None


# --- Result columns ----------------------------------------------------------

class BlobRef:
    """A blob still in the database, read in chunks when its row is sent."""

    def __init__(self, table, column, rowid):
        self.table = table
        self.column = column
        self.rowid = rowid


class IntColumn:
    kind = "int"

    def __init__(self, name, size):
        self.name = name
        self.size = size

    def type_info(self, level):
        return bytes([TYPE_INTN, self.size])

    def fits(self, value):
        limit = 1 << (8 * self.size - 1)
        return isinstance(value, int) and -limit <= value < limit

    def write(self, out, value, session):
        if value is None:
            out.write(b"\x00")
        else:
            out.write(bytes([self.size]) + value.to_bytes(self.size, "little", signed=True))


class FloatColumn:
    kind = "float"

    def __init__(self, name):
        self.name = name

    def type_info(self, level):
        return bytes([TYPE_FLTN, 8])

    def fits(self, value):
        return isinstance(value, (int, float))

    def write(self, out, value, session):
        out.write(b"\x00" if value is None else b"\x08" + struct.pack("<d", float(value)))


def write_long_value(out, level, length, chunks):
    """A long value: PLP chunks from TDS 7.2 on, else the NTEXT/IMAGE form.
    Stops early, still well formed, when the client cancelled."""
    if level >= TDS72:
        out.write(struct.pack("<Q", length))
        for chunk in chunks:
            if out.cancelled:
                break
            out.write(struct.pack("<I", len(chunk)))
            out.write(chunk)
        out.write(b"\x00\x00\x00\x00")
    else:
        out.write(bytes([len(TEXT_POINTER)]) + TEXT_POINTER + TEXT_TIMESTAMP + struct.pack("<I", length))
        sent = 0
        for chunk in chunks:
            out.write(chunk)
            sent += len(chunk)
        if sent != length:
            raise ConnectionEnded("a blob changed length while it was sent")


def in_chunks(data):
    """A value already in memory, in slices: sending it makes no copy of it
    whole."""
    view = memoryview(data)
    return (view[start:start + BLOB_CHUNK] for start in range(0, len(view), BLOB_CHUNK))


def write_long_null(out, level):
    out.write(struct.pack("<Q", PLP_NULL) if level >= TDS72 else b"\x00")


def table_name_for_long_type(level):
    # NTEXT and IMAGE columns name their table; ours stay anonymous.
    return b"\x00" if level >= TDS72 else b"\x00\x00"


class NVarCharColumn:
    kind = "text"

    def __init__(self, name, max_chars):
        self.name = name
        self.max_chars = max_chars  # None for NVARCHAR(MAX)

    def _long(self, level):
        return self.max_chars is None

    def type_info(self, level):
        collation = COLLATION if level >= TDS71 else b""
        if not self._long(level):
            return bytes([TYPE_NVARCHAR]) + struct.pack("<H", 2 * self.max_chars) + collation
        if level >= TDS72:
            return bytes([TYPE_NVARCHAR]) + struct.pack("<H", MAX_LENGTH) + collation
        return (bytes([TYPE_NTEXT]) + struct.pack("<I", 0x7FFFFFFE) + collation
                + table_name_for_long_type(level))

    def fits(self, value):
        return isinstance(value, str) and (self.max_chars is None or len(value) <= self.max_chars)

    def write(self, out, value, session):
        if value is None:
            if self._long(session.level):
                write_long_null(out, session.level)
            else:
                out.write(b"\xff\xff")
            return
        data = ucs2(value)
        if self._long(session.level):
            write_long_value(out, session.level, len(data), in_chunks(data))
        else:
            out.write(struct.pack("<H", len(data)) + data)


class VarBinaryColumn:
    kind = "binary"

    def __init__(self, name):
        self.name = name

    def type_info(self, level):
        if level >= TDS72:
            return bytes([TYPE_BIGVARBINARY]) + struct.pack("<H", MAX_LENGTH)
        return bytes([TYPE_IMAGE]) + struct.pack("<I", 0x7FFFFFFF) + table_name_for_long_type(level)

    def fits(self, value):
        return isinstance(value, (bytes, BlobRef))

    def write(self, out, value, session):
        if value is None:
            write_long_null(out, session.level)
        elif isinstance(value, BlobRef):
            session.write_stored_blob(out, value)
        else:
            write_long_value(out, session.level, len(value), in_chunks(value))


def value_kind(value):
    if isinstance(value, (bytes, BlobRef)):
        return "binary"
    if isinstance(value, str):
        return "text"
    if isinstance(value, float):
        return "float"
    return "int"


def declared_column(name, declared):
    """The column SQL Server would report for a SQLite declared type, or None
    when the declared type says nothing (an expression, NUMERIC, DATE...)."""
    upper = (declared or "").upper()
    if not upper:
        return None
    if "BIGINT" in upper:
        return IntColumn(name, 8)
    if "INT" in upper:
        return IntColumn(name, 4)
    if "CHAR" in upper or "CLOB" in upper or "TEXT" in upper:
        length = re.search(r"\(\s*(\d+)\s*\)", upper)
        if length and 0 < int(length.group(1)) <= NVARCHAR_LIMIT:
            return NVarCharColumn(name, int(length.group(1)))
        return NVarCharColumn(name, None)
    if "BLOB" in upper or "BINARY" in upper or "IMAGE" in upper:
        return VarBinaryColumn(name)
    if "REAL" in upper or "FLOA" in upper or "DOUB" in upper:
        return FloatColumn(name)
    return None


def choose_column(name, declared, samples):
    """The declared type wins when every sampled value fits it; SQLite lets
    any column hold any value, so otherwise the values decide."""
    column = declared_column(name, declared)
    values = [v for v in samples if v is not None]
    if column is not None and all(column.fits(v) for v in values):
        return column
    kinds = {value_kind(v) for v in values}
    if "binary" in kinds:
        return VarBinaryColumn(name)
    if "text" in kinds:
        return NVarCharColumn(name, None)
    if "float" in kinds:
        return FloatColumn(name)
    if kinds:
        wide = any(not IntColumn(name, 4).fits(v) for v in values)
        return IntColumn(name, 8 if wide else 4)
    return column if column is not None else IntColumn(name, 4)


def convert_value(column, value):
    """A value in the form its column sends, or StatementError when a row
    read after the sampled ones does not fit."""
    if value is None or column.fits(value):
        return value
    if column.kind == "float" and isinstance(value, int):
        return float(value)
    if column.kind == "text" and column.max_chars is None and isinstance(value, (int, float)):
        return str(value)
    if column.kind == "binary":
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, (int, float)):
            return str(value).encode("ascii")
    raise StatementError(ERR_GENERAL, f"A value of column '{column.name}' does not fit its type.")


# --- Statements --------------------------------------------------------------

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
SIMPLE_SELECT = re.compile(
    rf"\s*select\s+(?P<columns>{IDENT}(?:\s*,\s*{IDENT})*)\s+from\s+(?P<table>{IDENT})\s*;?\s*\Z",
    re.IGNORECASE | re.DOTALL)
# T-SQL session settings that SQLite does not know and that change nothing here.
SESSION_SET = re.compile(r"\s*set\s+(?P<option>[a-z_]+)(?:\s+(?P<value>[-+\w@'.]+))?",
                         re.IGNORECASE)
QUERY_START = re.compile(r"\s*(select|with|values)\b", re.IGNORECASE)
TRANCOUNT_COMMIT = re.compile(r"\s*if\s+@@trancount\s*>\s*0\s+(commit|rollback)(\s+tran(saction)?)?\s*\Z",
                              re.IGNORECASE)


# SQLite's tokens as far as finding the end of a statement needs them: the
# quoted and commented ones are skipped whole (unterminated, they run to the
# end), a word is one token, any other character is one on its own.
SQL_TOKEN = re.compile(r"""
    (?P<space>[ \t\n\f\r]+ | --[^\n]* | /\*.*?(?:\*/|\Z))
  | (?P<quoted>'[^']*'? | "[^"]*"? | `[^`]*`? | \[[^\]]*\]?)
  | (?P<word>[A-Za-z0-9_$\x80-\U0010FFFF]+)
  | (?P<semicolon>;)
  | .""", re.VERBOSE | re.DOTALL)
# Inside an ordinary statement or a trigger body only the next semicolon
# matters: this reaches it (or the end of the batch) in one step.
TO_SEMICOLON = re.compile(r"""(?:
    [^;'"`\[/-]+ | '[^']*'? | "[^"]*"? | `[^`]*`? | \[[^\]]*\]? | --[^\n]* | /\*.*?(?:\*/|\Z) | [/-]
    )*""", re.VERBOSE | re.DOTALL)
# Inside CREATE TRIGGER ... BEGIN ... END the body's semicolons do not end
# the statement; "; END ;" does. The states of that walk:
AT_START, IN_STATEMENT, AFTER_EXPLAIN, AFTER_CREATE, IN_TRIGGER, TRIGGER_SEMICOLON, TRIGGER_END = range(7)
# state -> {token kind -> next state}; "other" stands for any token not named.
STATEMENT_STEPS = {
    AT_START: {"space": AT_START, "explain": AFTER_EXPLAIN, "create": AFTER_CREATE, "other": IN_STATEMENT},
    AFTER_EXPLAIN: {"create": AFTER_CREATE, "explain": IN_STATEMENT, "temp": IN_STATEMENT,
                    "temporary": IN_STATEMENT, "trigger": IN_STATEMENT, "end": IN_STATEMENT,
                    "other": AFTER_EXPLAIN},
    AFTER_CREATE: {"space": AFTER_CREATE, "temp": AFTER_CREATE, "temporary": AFTER_CREATE,
                   "trigger": IN_TRIGGER, "other": IN_STATEMENT},
    IN_STATEMENT: {"other": IN_STATEMENT},
    IN_TRIGGER: {"semicolon": TRIGGER_SEMICOLON, "other": IN_TRIGGER},
    TRIGGER_SEMICOLON: {"semicolon": TRIGGER_SEMICOLON, "space": TRIGGER_SEMICOLON, "end": TRIGGER_END,
                        "other": IN_TRIGGER},
    TRIGGER_END: {"space": TRIGGER_END, "other": IN_TRIGGER},
}
STATEMENT_KEYWORDS = {"explain", "create", "temp", "temporary", "trigger", "end"}


def token_kind(token):
    kind = token.lastgroup
    if kind == "word":
        word = token.group().lower()
        return word if word in STATEMENT_KEYWORDS else "other"
    return kind if kind in ("space", "semicolon") else "other"


def split_statements(batch):
    """Cuts a batch at the semicolons that end complete SQLite statements
    (where sqlite3.complete_statement would), so semicolons inside strings,
    comments and trigger bodies stay where they are. One pass over the
    batch: a batch of many semicolons costs no more than its length."""
    statements = []
    start = position = 0
    state = AT_START
    while position < len(batch):
        if state in (IN_STATEMENT, IN_TRIGGER):
            position = TO_SEMICOLON.match(batch, position).end()
            if position == len(batch):
                break
            kind, token_end = "semicolon", position + 1
        else:
            token = SQL_TOKEN.match(batch, position)
            kind, token_end = token_kind(token), token.end()
        if kind == "semicolon" and state not in (IN_TRIGGER, TRIGGER_SEMICOLON):
            statements.append(batch[start:position])
            start = token_end
            state = AT_START
        else:
            steps = STATEMENT_STEPS[state]
            state = steps.get(kind, steps["other"])
        position = token_end
    statements.append(batch[start:])
    return [s for s in statements if s.strip()]


def strip_session_settings(statement):
    """Removes leading and trailing `SET option value` clauses (T-SQL needs no
    semicolon between statements). Returns (rest, metadata_only): FMTONLY ON
    asks for the result's columns without rows."""
    metadata_only = False
    rest = statement
    while True:
        match = SESSION_SET.match(rest)
        if not match:
            break
        if match.group("option").lower() == "fmtonly":
            metadata_only = (match.group("value") or "").lower() == "on"
        rest = rest[match.end():]
    trailing = re.search(r"\s+set\s+fmtonly\s+off\s*\Z", rest, re.IGNORECASE)
    if trailing:
        rest = rest[:trailing.start()]
    return rest, metadata_only


def translate_sqlite_error(error):
    text = str(error)
    for prefix, number, template in (
            ("no such column: ", ERR_INVALID_COLUMN, "Invalid column name '{}'."),
            ("no such table: ", ERR_INVALID_OBJECT, "Invalid object name '{}'.")):
        if text.startswith(prefix):
            name = text[len(prefix):]
            if number == ERR_INVALID_OBJECT and name.startswith("main."):
                name = name[len("main."):]
            return StatementError(number, template.format(name))
    if "syntax error" in text or "incomplete input" in text or "unrecognized token" in text:
        return StatementError(ERR_SYNTAX, text)
    return StatementError(ERR_GENERAL, text)


class QueryLog:
    """Appends each batch as one line after the client's process id and host
    name, so tests can tell whether, what and who asked."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def record(self, batch, login):
        if self._file is None:
            return
        line = batch.replace("\r\n", " ").replace("\r", " ").replace("\n", " ")
        # The host name is the client's word: no control character of it may
        # split or shift a line.
        host = "".join(c if c.isprintable() else " " for c in login.host)
        with self._lock:
            self._file.write(f"{login.client_pid}\t{host}\t{line}\n")
            self._file.flush()


def refuse_other_files(action, name, *_):
    """SQLite authorizer: no statement may open a database file of the
    client's choosing, which ATTACH DATABASE and VACUUM INTO would create or
    write anywhere the server may write. A plain VACUUM attaches an unnamed
    temporary database ("") and stays allowed."""
    if action == sqlite3.SQLITE_ATTACH and name != "":
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK


class ServerConfig:
    def __init__(self, db_path, user, password, database, query_log,
                 login_timeout=LOGIN_TIMEOUT, max_prepared=MAX_PREPARED):
        self.db_path = db_path
        self.user = user
        self.password = password
        self.database = database
        self.query_log = query_log
        self.login_timeout = login_timeout
        self.max_prepared = max_prepared

    def __repr__(self):
        return f"ServerConfig(db={self.db_path!r}, user={self.user!r}, database={self.database!r})"


class Session:
    """One client connection, from PRELOGIN to its end, on its own thread
    with its own SQLite connection."""

    def __init__(self, sock, config):
        self.channel = PacketChannel(sock)
        self.config = config
        self.level = TDS74
        self.login = None     # the accepted LoginRequest
        self.db = None
        self._prepared = {}   # handle -> (statement, parameter names)
        self._next_handle = 0

    # The connection's life.

    def serve(self):
        try:
            self.channel.deadline = time.monotonic() + self.config.login_timeout
            if self._login():
                self.channel.deadline = None
                # Autocommit: the client's own BEGIN/COMMIT, if any, pass through.
                self.db = sqlite3.connect(self.config.db_path, isolation_level=None, timeout=10)
                self.db.set_authorizer(refuse_other_files)
                self._serve_requests()
        finally:
            if self.db is not None:
                self.db.close()

    def _serve_requests(self):
        while True:
            kind, payload = self.channel.read_message(REQUEST_TYPES, MAX_BATCH_MESSAGE)
            if kind == PKT_SQL_BATCH:
                self._run_batch(self._batch_text(payload))
            elif kind == PKT_RPC:
                self._run_rpc(payload)
            elif kind == PKT_ATTENTION:
                out = ResponseWriter(self.channel)
                out.write(done_token(DONE_ATTN, 0, self.level))
                out.finish()

    # Login.

    def _login(self):
        kind, payload = self.channel.read_message((PKT_PRELOGIN, PKT_LOGIN7), MAX_LOGIN_MESSAGE)
        if kind == PKT_PRELOGIN:
            check_prelogin(payload)
            self.channel.send_packets(prelogin_reply(), last=True)
            kind, payload = self.channel.read_message((PKT_LOGIN7,), MAX_LOGIN_MESSAGE)
        if kind != PKT_LOGIN7:
            raise ConnectionEnded("the login was abandoned")
        login = parse_login7(payload)
        self.level = login.level
        out = ResponseWriter(self.channel)
        refusal = self._login_refusal(login)
        if refusal:
            for error in refusal:
                out.write(error_token(error, self.level))
            out.write(done_token(DONE_ERROR, 0, self.level))
            out.finish()
            return False
        database = self.config.database
        out.write(env_change(ENV_DATABASE, b_varchar(database), b_varchar("master")))
        if self.level >= TDS71:
            out.write(env_change(ENV_COLLATION, bytes([len(COLLATION)]) + COLLATION, b"\x00"))
        size = str(login.packet_size)
        out.write(env_change(ENV_PACKET_SIZE, b_varchar(size), b_varchar(size)))
        ack = (b"\x01" + struct.pack(">I", LOGINACK_VERSION[self.level])
               + b_varchar(SERVER_PROGRAM) + SERVER_VERSION)
        out.write(token_with_length(TOKEN_LOGINACK, ack))
        out.write(done_token(DONE_FINAL, 0, self.level))
        out.finish()
        self.channel.packet_size = login.packet_size
        self.login = login
        return True

    def _login_refusal(self, login):
        """The errors that refuse this login, in SQL Server's order, or []."""
        failed = StatementError(ERR_LOGIN_FAILED, f"Login failed for user '{login.user}'.", severity=14)
        user_ok = login.user.casefold() == self.config.user.casefold()
        password_ok = hmac.compare_digest(login.password, ucs2(self.config.password))
        if not (user_ok and password_ok):
            return [failed]
        if login.database and login.database.casefold() != self.config.database.casefold():
            return [StatementError(ERR_CANNOT_OPEN_DATABASE,
                                   f'Cannot open database "{login.database}" requested by the login. '
                                   "The login failed.", severity=11), failed]
        return []

    # Batches.

    def _batch_text(self, payload):
        if self.level >= TDS72:
            # ALL_HEADERS: its total length (itself included), then the headers.
            if len(payload) < 4:
                raise ConnectionEnded("SQL batch is shorter than its headers")
            headers_length = struct.unpack_from("<I", payload, 0)[0]
            if headers_length < 4 or headers_length > len(payload):
                raise ConnectionEnded("SQL batch headers point outside the message")
            payload = payload[headers_length:]
        if len(payload) % 2:
            raise ConnectionEnded("SQL batch text has an odd number of bytes")
        return payload.decode("utf-16-le", errors="replace")

    def _run_batch(self, batch):
        self.config.query_log.record(batch, self.login)
        out = ResponseWriter(self.channel)
        outcome = self._run_statements(out, split_statements(batch) or [""], {}, TOKEN_DONE)
        if outcome == DONE_ERROR:
            out.write(done_token(DONE_ERROR, 0, self.level))
        elif outcome == DONE_ATTN:
            out.write(done_token(DONE_ATTN, 0, self.level))
        out.finish()

    def _run_statements(self, out, statements, parameters, token, metadata_only=False):
        """Runs the statements in order, each closed by its own done token
        (inside a procedure call those are DONEINPROC and the call's
        DONEPROC ends the response). Returns DONE_FINAL, or DONE_ERROR after
        an ERROR token, or DONE_ATTN when the client cancelled; the caller
        then writes the closing done token."""
        for index, statement in enumerate(statements):
            last = index + 1 == len(statements)
            try:
                status, rows, curcmd = self._run_statement(out, statement, parameters, metadata_only)
            except StatementError as error:
                out.write(error_token(error, self.level))
                return DONE_ERROR
            except sqlite3.Error as error:
                out.write(error_token(translate_sqlite_error(error), self.level))
                return DONE_ERROR
            if out.cancelled:
                return DONE_ATTN
            more = DONE_MORE if token != TOKEN_DONE or not last else 0
            out.write(done_token(status | more, rows, self.level, curcmd, token))
        return DONE_FINAL

    def _run_rpc(self, payload):
        out = ResponseWriter(self.channel)
        try:
            procedure, parameters = parse_rpc(payload, self.level)
            outcome, handle = self._call_procedure(out, procedure, parameters)
        except StatementError as error:
            out.write(error_token(error, self.level))
            outcome, handle = DONE_ERROR, None
        if outcome == DONE_ATTN:
            out.write(done_token(DONE_ATTN, 0, self.level))
        else:
            out.write(bytes([TOKEN_RETURNSTATUS]) + struct.pack("<i", 0 if outcome == DONE_FINAL else -6))
            if handle is not None:
                out.write(return_value_token(0, handle[0], handle[1], self.level))
            out.write(done_token(outcome, 0, self.level, token=TOKEN_DONEPROC))
        out.finish()

    def _call_procedure(self, out, procedure, parameters):
        """Runs one of the system procedures that prepare and execute
        statements. Returns the outcome and the (name, value) of the handle
        output parameter, if the call has one."""
        def parameter(index):
            if index >= len(parameters):
                raise StatementError(ERR_NOT_SUPPORTED, f"Procedure {procedure} expects more parameters.")
            return parameters[index]

        def values(names, supplied):
            bound = {name: p.value for name, p in zip(names, supplied)}
            bound.update({p.name: p.value for p in supplied if p.name})
            return bound

        if procedure == PROC_EXECUTESQL:
            statement, definitions = parameter(0).value or "", parameters[1].value if len(parameters) > 1 else ""
            self.config.query_log.record(statement, self.login)
            bound = values(parameter_names(definitions), parameters[2:])
            return self._run_statements(out, split_statements(statement) or [""], bound, TOKEN_DONEINPROC), None
        if procedure in (PROC_PREPARE, PROC_PREPEXEC):
            handle_parameter, definitions, statement = parameter(0), parameter(1).value, parameter(2).value or ""
            names = parameter_names(definitions)
            handle = self._keep_prepared(statement, names)
            if procedure == PROC_PREPARE:
                outcome = self._run_statements(out, split_statements(statement) or [""], NullParameters(),
                                               TOKEN_DONEINPROC, metadata_only=True)
            else:
                self.config.query_log.record(statement, self.login)
                outcome = self._run_statements(out, split_statements(statement) or [""],
                                               values(names, parameters[3:]), TOKEN_DONEINPROC)
            return outcome, (handle_parameter.name and "@" + handle_parameter.name, handle)
        if procedure == PROC_EXECUTE:
            statement, names = self._prepared_statement(parameter(0).value)
            self.config.query_log.record(statement, self.login)
            return self._run_statements(out, split_statements(statement) or [""],
                                        values(names, parameters[1:]), TOKEN_DONEINPROC), None
        if procedure == PROC_UNPREPARE:
            self._prepared_statement(parameter(0).value)
            del self._prepared[parameter(0).value]
            return DONE_FINAL, None
        raise StatementError(ERR_NOT_SUPPORTED, f"Procedure {procedure} is not supported.")

    def _keep_prepared(self, statement, names):
        """Keeps a statement for sp_execute and returns its handle. A client
        that never unprepares meets a limit rather than filling the memory."""
        if len(self._prepared) >= self.config.max_prepared:
            raise StatementError(ERR_GENERAL, f"No more than {self.config.max_prepared} statements may be "
                                              "prepared at once; unprepare some first.")
        if sum(len(kept) for kept, _ in self._prepared.values()) + len(statement) > MAX_PREPARED_CHARS:
            raise StatementError(ERR_GENERAL, f"The prepared statements would exceed {MAX_PREPARED_CHARS} "
                                              "characters; unprepare some first.")
        self._next_handle += 1
        self._prepared[self._next_handle] = (statement, names)
        return self._next_handle

    def _prepared_statement(self, handle):
        if handle not in self._prepared:
            raise StatementError(ERR_NO_SUCH_HANDLE, f"Could not find prepared statement with handle {handle}.")
        return self._prepared[handle]

    def _run_statement(self, out, statement, parameters, metadata_only=False):
        """Runs one statement; returns the DONE status, row count and
        current-command code."""
        rest, settings_ask_metadata = strip_session_settings(statement)
        metadata_only = metadata_only or settings_ask_metadata
        if not rest.strip() or TRANCOUNT_COMMIT.match(rest):
            return DONE_FINAL, 0, 0
        simple = SIMPLE_SELECT.match(rest)
        if simple and not metadata_only:
            plan = self._stored_blob_plan(simple.group("table"),
                                          [c.strip() for c in simple.group("columns").split(",")])
            if plan is not None:
                return self._send_rows(out, *plan)
        declared = self._declared_types(rest)
        if metadata_only:
            if declared is None and not QUERY_START.match(rest):
                return DONE_FINAL, 0, 0  # describing a statement that is no query runs nothing
            # Executing a query reads its first row at once (blobs included);
            # LIMIT 0 gives the names without any row.
            cursor = self.db.execute(f"SELECT * FROM ({rest}\n) LIMIT 0", NullParameters(parameters))
            return self._send_rows(out, [d[0] for d in cursor.description], declared, (), None)
        cursor = self.db.execute(rest, parameters)
        if cursor.description is None:
            return DONE_COUNT, max(cursor.rowcount, 0), 0
        names = [d[0] for d in cursor.description]
        return self._send_rows(out, names, declared, cursor, lambda row: row)

    def _declared_types(self, statement):
        """SQLite's declared type of each result column (None for an
        expression): a temporary view over the statement exposes them without
        running it. Statements that are no query have none."""
        view = "tds_result_shape"
        try:
            self.db.execute(f'CREATE TEMP VIEW "{view}" AS {statement}')
        except sqlite3.Error:
            return None
        try:
            return [row[2] or None for row in self.db.execute(f'PRAGMA temp.table_info("{view}")')]
        finally:
            self.db.execute(f'DROP VIEW temp."{view}"')

    def _stored_blob_plan(self, table, columns):
        """For `select a, b from t` with blob columns, a query that leaves the
        blobs in the database (they are streamed later with incremental I/O)
        and a function that turns its rows into result rows. None when the
        statement is not of that kind; the ordinary path then runs it."""
        listed = self.db.execute("PRAGMA main.table_list").fetchall()
        match = [row for row in listed if row[1].casefold() == table.casefold()]
        if len(match) != 1 or match[0][2] != "table" or match[0][4]:  # a view, or WITHOUT ROWID
            return None
        table = match[0][1]
        info = {row[1].casefold(): row for row in self.db.execute(f'PRAGMA main.table_info("{table}")')}
        if any(c.casefold() not in info for c in columns):
            return None
        declared = [info[c.casefold()][2] or None for c in columns]
        blob_columns = [isinstance(declared_column(c, d), VarBinaryColumn) for c, d in zip(columns, declared)]
        if not any(blob_columns):
            return None
        rowid = next((alias for alias in ("_rowid_", "rowid", "oid") if alias not in info), None)
        if rowid is None:
            return None
        parts = [rowid]
        for name, is_blob in zip(columns, blob_columns):
            quoted = f'"{info[name.casefold()][1]}"'
            if is_blob:
                parts.append(f"CASE WHEN typeof({quoted}) = 'blob' THEN NULL ELSE {quoted} END")
                parts.append(f"typeof({quoted}) = 'blob'")
            else:
                parts.append(quoted)
        query = f'SELECT {", ".join(parts)} FROM "{table}"'
        stored_names = [info[c.casefold()][1] for c in columns]

        def result_row(row):
            values = []
            position = 1
            for name, is_blob in zip(stored_names, blob_columns):
                if is_blob:
                    values.append(BlobRef(table, name, row[0]) if row[position + 1] else row[position])
                    position += 2
                else:
                    values.append(row[position])
                    position += 1
            return values

        return columns, declared, self.db.execute(query), result_row

    def _send_rows(self, out, names, declared, rows, to_values):
        rows = iter(rows)
        sampled = []
        sampled_bytes = 0
        exhausted = True
        for row in rows:
            values = to_values(row)
            sampled.append(values)
            sampled_bytes += sum(len(v) for v in values if isinstance(v, (bytes, str)))
            if len(sampled) >= PREFETCH_ROWS or sampled_bytes >= PREFETCH_BYTES:
                exhausted = False
                break
        declared = declared if declared and len(declared) == len(names) else [None] * len(names)
        columns = [choose_column(name, decl, [row[i] for row in sampled])
                   for i, (name, decl) in enumerate(zip(names, declared))]
        out.write(self._column_metadata(columns))
        count = 0

        def send(values):
            # Converted before the ROW token starts, so that a value that does
            # not fit ends the statement with an error between rows.
            values = [convert_value(column, value) for column, value in zip(columns, values)]
            out.write(bytes([TOKEN_ROW]))
            for column, value in zip(columns, values):
                # After an ATTENTION the row is still finished, with NULLs.
                column.write(out, None if out.cancelled else value, self)

        for values in sampled:
            if out.cancelled:
                break
            send(values)
            count += 1
        if not out.cancelled and not exhausted:
            for row in rows:
                if out.cancelled:
                    break
                send(to_values(row))
                count += 1
        return DONE_COUNT, count, CURCMD_SELECT

    def _column_metadata(self, columns):
        data = bytearray([TOKEN_COLMETADATA]) + struct.pack("<H", len(columns))
        user_type = struct.pack("<I", 0) if self.level >= TDS72 else struct.pack("<H", 0)
        for column in columns:
            data += user_type + struct.pack("<H", COLUMN_NULLABLE)
            data += column.type_info(self.level)
            data += b_varchar(column.name)
        return bytes(data)

    def write_stored_blob(self, out, ref):
        # The ROW token has begun: a failure here cannot become an ERROR token
        # any more, so it ends the connection instead.
        try:
            blob = self.db.blobopen(ref.table, ref.column, ref.rowid, readonly=True)
        except sqlite3.Error as error:
            raise ConnectionEnded(f"a blob could not be opened: {error}") from None
        with blob:
            length = len(blob)

            def chunks():
                remaining = length
                while remaining > 0:
                    chunk = blob.read(min(BLOB_CHUNK, remaining))
                    if not chunk:
                        raise ConnectionEnded("a blob ended early while it was sent")
                    remaining -= len(chunk)
                    yield chunk

            write_long_value(out, self.level, length, chunks())


# --- The listener ------------------------------------------------------------

# accept() failures that last until a connection ends and frees what is short.
SHORTAGES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


class Server:
    def __init__(self, host, port, config, max_connections=MAX_CONNECTIONS):
        self.config = config
        self.max_connections = max_connections
        # A burst of clients waits in the queue rather than in retried handshakes.
        self.listener = socket.create_server((host, port), backlog=socket.SOMAXCONN, reuse_port=False)
        # A connection reset while queued leaves nothing to accept: a
        # blocking accept() would then wait for the next one.
        self.listener.setblocking(False)
        self._clients = set()
        self._lock = threading.Lock()
        self._stopping = False
        self._last_complaint = None

    @property
    def address(self):
        return self.listener.getsockname()[:2]

    def serve_until_stopped(self, wakeup):
        # poll, not select(): select() fails once a descriptor is past 1,023.
        waiting = selectors.PollSelector()
        waiting.register(self.listener, selectors.EVENT_READ)
        waiting.register(wakeup, selectors.EVENT_READ)
        stopping = selectors.PollSelector()
        stopping.register(wakeup, selectors.EVENT_READ)
        while True:
            if any(key.fileobj == wakeup for key, _ in waiting.select()):
                return
            if not self._accept() and stopping.select(ACCEPT_RETRY_DELAY):
                return

    def _accept(self):
        """Accepts one waiting client and starts its thread. False when
        descriptors or memory ran short: the listener then pauses instead of
        spinning on a client it cannot take."""
        try:
            client, peer = self.listener.accept()
        except OSError as error:
            if error.errno in SHORTAGES:
                self._complain(f"cannot accept connections for now: {error.strerror}")
                return False
            return True  # that client gave up; the others are still queued
        with self._lock:
            full = len(self._clients) >= self.max_connections
            if not full:
                self._clients.add(client)
        if full:
            self._complain(f"refusing connections: {self.max_connections} are open (--max-connections)")
            client.close()
            return True
        try:
            client.setblocking(True)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._serve_client, args=(client, peer), daemon=True).start()
        except (OSError, RuntimeError, MemoryError) as error:  # RuntimeError: no thread could start
            with self._lock:
                self._clients.discard(client)
            client.close()
            if isinstance(error, OSError):
                return True  # that client is gone already
            self._complain(f"cannot serve another connection for now: {error}")
            return False
        self._last_complaint = None
        return True

    def _complain(self, message):
        # Once per spell: a flood of clients must not become a flood of lines.
        if message != self._last_complaint:
            log(message)
            self._last_complaint = message

    def _serve_client(self, client, peer):
        try:
            Session(client, self.config).serve()
        except ConnectionEnded as reason:
            if not self._stopping and str(reason) != CLIENT_DISCONNECTED:
                log(f"connection from {peer[0]}:{peer[1]} ended: {reason}")
        except Exception as error:  # one connection's fault must not stop the others
            if not self._stopping:
                log(f"connection from {peer[0]}:{peer[1]} failed: {type(error).__name__}")
        finally:
            with self._lock:
                self._clients.discard(client)
            client.close()

    def stop(self):
        self._stopping = True
        self.listener.close()
        with self._lock:
            clients = list(self._clients)
        for client in clients:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def log(message):
    print(f"tds_server: {message}", file=sys.stderr, flush=True)


def positive(kind):
    def convert(text):
        value = kind(text)
        if not 0 < value < float("inf"):
            raise argparse.ArgumentTypeError(f"{text} is not a finite number above 0")
        return value
    convert.__name__ = kind.__name__  # argparse names the type in its message
    return convert


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Stand-in SQL Server: TDS 7.x over a SQLite database.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--db", required=True, help="the SQLite database file")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", help="default: the environment variable TDS_SERVER_PASSWORD")
    parser.add_argument("--database", required=True, help="the one database name served")
    parser.add_argument("--query-log",
                        help="appends every SQL batch as one line, after the client's process id and host name")
    parser.add_argument("--login-timeout", type=positive(float), default=LOGIN_TIMEOUT, metavar="SECONDS",
                        help=f"time from connecting to a finished login (default {LOGIN_TIMEOUT:g})")
    parser.add_argument("--max-connections", type=positive(int), default=MAX_CONNECTIONS,
                        help=f"connections served at once; more are closed at once (default {MAX_CONNECTIONS})")
    parser.add_argument("--max-prepared", type=positive(int), default=MAX_PREPARED,
                        help=f"statements one connection may keep prepared (default {MAX_PREPARED})")
    arguments = parser.parse_args(argv)
    if arguments.password is None:
        arguments.password = os.environ.get("TDS_SERVER_PASSWORD")
        if arguments.password is None:
            parser.error("give --password or set TDS_SERVER_PASSWORD")
    return arguments


def main(argv=None):
    arguments = parse_arguments(argv)
    if not os.path.isfile(arguments.db):
        log(f"no database file {arguments.db}")
        return 2
    config = ServerConfig(arguments.db, arguments.user, arguments.password, arguments.database,
                          QueryLog(arguments.query_log), arguments.login_timeout, arguments.max_prepared)
    server = Server(arguments.host, arguments.port, config, arguments.max_connections)

    wakeup_read, wakeup_write = os.pipe()
    os.set_blocking(wakeup_write, False)
    signal.set_wakeup_fd(wakeup_write)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: None)  # the wake-up descriptor does the work

    host, port = server.address
    print(f"listening on {host}:{port}", flush=True)
    server.serve_until_stopped(wakeup_read)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
