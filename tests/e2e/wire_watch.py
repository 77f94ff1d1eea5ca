"""A relay on the deployment port in front of the stand-in server that notes,
for each connection, the messages the client sent and how it left.

SQL Server's protocol (TDS 7) has no logout message: a client that ends its
session cleanly releases its statements (FreeTDS cancels what is left of an
open result with an ATTENTION message) and then closes the connection after
a whole message. A process that ends without freeing its connection sends
nothing more; the system closes the socket for it."""

import socket
import struct
import threading

MESSAGE_NAMES = {0x01: "batch", 0x03: "rpc", 0x06: "attention", 0x0E: "transaction", 0x10: "login",
                 0x12: "prelogin"}
HEADER = struct.Struct(">BBH")  # type, status, length: the start of every packet
PACKET_HEADER_SIZE = 8
STATUS_EOM = 0x01
LOGIN7_CLIENT_PID = 16  # offset in the login message


class Connection:
    def __init__(self):
        self.pid = None        # the client's process id, from its login
        self.messages = []     # names of the whole messages it sent, in order
        # Once it left: "closed" (after a whole message), "closed mid-message",
        # "reset", "broke the protocol" or "left by the server".
        self.end = None


class WireWatch:
    def __init__(self, port, target_port):
        self.target_port = target_port
        self.connections = []
        self._listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        # Wakes the accepting thread: a socket closed under a blocked accept
        # would stay bound to the port.
        _shut(self._listener, socket.SHUT_RDWR)
        self._listener.close()

    def of(self, pids):
        """The connections of these client processes."""
        return [c for c in self.connections if c.pid in pids]

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            connection = Connection()
            self.connections.append(connection)
            threading.Thread(target=self._relay, args=(client, connection), daemon=True).start()

    def _relay(self, client, connection):
        with client, socket.create_connection(("127.0.0.1", self.target_port)) as server:
            back = threading.Thread(target=self._from_server, args=(server, client), daemon=True)
            back.start()
            self._from_client(client, server, connection)
            _shut(server)
            back.join()

    @staticmethod
    def _from_client(client, server, connection):
        pending, in_message = b"", False
        while True:
            try:
                data = client.recv(65536)
            except ConnectionResetError:
                connection.end = "reset"
                return
            if not data:
                connection.end = "closed mid-message" if pending or in_message else "closed"
                return
            pending += data
            while len(pending) >= HEADER.size:
                kind, status, length = HEADER.unpack_from(pending)
                if length < PACKET_HEADER_SIZE:
                    connection.end = "broke the protocol"
                    return
                if len(pending) < length:
                    break
                if kind == 0x10 and connection.pid is None:
                    connection.pid = struct.unpack_from("<I", pending, PACKET_HEADER_SIZE + LOGIN7_CLIENT_PID)[0]
                in_message = not status & STATUS_EOM
                if not in_message:
                    connection.messages.append(MESSAGE_NAMES.get(kind, hex(kind)))
                pending = pending[length:]
            try:
                server.sendall(data)
            except OSError:
                connection.end = "left by the server"
                return

    @staticmethod
    def _from_server(server, client):
        while True:
            try:
                data = server.recv(65536)
            except OSError:
                break
            if not data:
                break
            try:
                client.sendall(data)
            except OSError:
                break
        _shut(client)


def _shut(sock, how=socket.SHUT_WR):
    try:
        sock.shutdown(how)
    except OSError:
        pass
