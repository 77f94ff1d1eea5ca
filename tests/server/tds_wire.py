"""Just enough of a TDS client, on a raw socket, to test the server with
messages no well-behaved driver would send: garbage, cut packets, lying
lengths, an ATTENTION at a moment of our choosing."""

import socket
import struct

HEADER = struct.Struct(">BBHHBB")
PRELOGIN, LOGIN7, SQL_BATCH, RPC, ATTENTION, REPLY = 0x12, 0x10, 0x01, 0x03, 0x06, 0x04
EOM = 0x01
TDS74 = 0x74000004
DONE_TOKEN, DONEPROC_TOKEN = 0xFD, 0xFE
SP_PREPARE, SP_UNPREPARE = 11, 15
INTN, NVARCHAR = 0x26, 0xE7
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
DONE_SIZE_74 = 13          # token, status, command, 8-byte row count
DONE_ERROR, DONE_ATTN = 0x0002, 0x0020
# Empty ALL_HEADERS with a transaction descriptor, as TDS 7.2+ batches carry.
ALL_HEADERS = struct.pack("<IIHQI", 22, 18, 2, 0, 1)


def packet(kind, payload, last=True):
    return HEADER.pack(kind, EOM if last else 0, len(payload) + 8, 0, 1, 0) + payload


def packets(kind, payload, size=4096):
    """A message cut into packets of `size` bytes at most."""
    room = size - HEADER.size
    pieces = [payload[start:start + room] for start in range(0, len(payload), room)] or [b""]
    return b"".join(packet(kind, piece, last=index == len(pieces) - 1) for index, piece in enumerate(pieces))


def int_parameter(value, output=False):
    """An unnamed INT parameter of a procedure call (NULL for None)."""
    data = b"\x00" if value is None else b"\x04" + struct.pack("<i", value)
    return bytes([0, 1 if output else 0, INTN, 4]) + data


def text_parameter(text):
    """An unnamed NVARCHAR(MAX) parameter, in one PLP chunk (none when empty:
    a chunk of length 0 ends the value)."""
    data = text.encode("utf-16-le")
    chunk = struct.pack("<I", len(data)) + data if data else b""
    return (bytes([0, 0, NVARCHAR]) + struct.pack("<H", 0xFFFF) + COLLATION
            + struct.pack("<Q", len(data)) + chunk + struct.pack("<I", 0))


def scramble(password):
    out = bytearray()
    for byte in password.encode("utf-16-le"):
        out.append((((byte << 4) & 0xF0) | (byte >> 4)) ^ 0xA5)
    return bytes(out)


def login7(user, password, database, version=TDS74, packet_size=4096, client_pid=1234, host="pytest"):
    texts = [("host", host.encode("utf-16-le")), ("user", user.encode("utf-16-le")),
             ("password", scramble(password)), ("app", "tds_wire".encode("utf-16-le")),
             ("server", b""), ("extension", b""), ("library", "tds_wire".encode("utf-16-le")),
             ("language", b""), ("database", database.encode("utf-16-le"))]
    fixed_size = 94
    offsets = bytearray()
    data = bytearray()
    for _, value in texts:
        offsets += struct.pack("<HH", fixed_size + len(data), len(value) // 2)
        data += value
    tail = bytes(6) + struct.pack("<HH", fixed_size + len(data), 0) * 3 + struct.pack("<I", 0)
    body = offsets + tail + data
    fixed = struct.pack("<IIIIIIBBBBiI", 36 + len(body), version, packet_size, 7, client_pid, 0,
                        0xE0, 0x03, 0, 0, 0, 0x409)
    return fixed + bytes(body)


def prelogin():
    version = bytes([1, 0, 0, 0, 0, 0])
    return struct.pack(">BHHBHH", 0, 11, 6, 1, 17, 1) + b"\xff" + version + b"\x02"


class WireClient:
    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def read_packet(self):
        header = self._exact(8)
        kind, status, length, _, _, _ = HEADER.unpack(header)
        return kind, status, self._exact(length - 8)

    def read_message(self):
        data = bytearray()
        while True:
            _, status, payload = self.read_packet()
            data += payload
            if status & EOM:
                return bytes(data)

    def _exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("server closed the connection")
            data += chunk
        return bytes(data)

    def login(self, user, password, database, **fields):
        self.send(packet(PRELOGIN, prelogin()))
        self.read_message()
        self.send(packet(LOGIN7, login7(user, password, database, **fields)))
        return self.read_message()

    def batch(self, sql):
        self.send(packet(SQL_BATCH, ALL_HEADERS + sql.encode("utf-16-le")))

    def call(self, procedure, *parameters):
        """Calls a system procedure by number; returns the whole response."""
        payload = ALL_HEADERS + struct.pack("<HHH", 0xFFFF, procedure, 0) + b"".join(parameters)
        self.send(packets(RPC, payload))
        return self.read_message()

    def closed_by_server(self):
        """True when the server closes its side (after whatever it still had
        to say) before the socket's timeout."""
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def final_done_status(response, token=DONE_TOKEN):
    """The status of the DONE token (or DONEPROC) that ends a TDS 7.4 response."""
    done = response[-DONE_SIZE_74:]
    assert done[0] == token, f"response does not end with token {token:#x}: {done.hex()}"
    return struct.unpack_from("<H", done, 1)[0]


def returned_int(response):
    """The INT output parameter just before the closing DONEPROC (the handle
    of sp_prepare)."""
    value = response[-DONE_SIZE_74 - 7:-DONE_SIZE_74]
    assert value[:3] == bytes([INTN, 4, 4]), f"no INT value before DONEPROC: {response[-40:].hex()}"
    return struct.unpack_from("<i", value, 3)[0]
