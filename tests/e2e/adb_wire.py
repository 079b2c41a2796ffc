"""The device's half of the adb transport protocol, over one TCP connection.

Every message is a 24-byte little-endian header (command, arg0, arg1, payload length,
payload byte sum, command ^ 0xffffffff) followed by the payload. After the CNXN exchange
the host opens streams by service name (OPEN), and each side acknowledges every WRTE it
receives with OKAY before the other may send the next WRTE on that stream.
"""

import os
import queue
import socket
import struct
import threading


def _command(name):
    return int.from_bytes(name.encode("ascii"), "little")


A_CNXN = _command("CNXN")
A_AUTH = _command("AUTH")
A_OPEN = _command("OPEN")
A_OKAY = _command("OKAY")
A_WRTE = _command("WRTE")
A_CLSE = _command("CLSE")

A_VERSION = 0x01000001  # the version that lets a peer skip checksums
MAX_PAYLOAD = 256 * 1024

AUTH_TOKEN = 1
AUTH_SIGNATURE = 2
AUTH_RSAPUBLICKEY = 3

_HEADER = struct.Struct("<6I")


class StreamClosed(Exception):
    """The host closed the stream, or the connection went away."""


def pack_message(command, arg0, arg1, payload=b""):
    checksum = sum(payload) & 0xFFFFFFFF
    header = _HEADER.pack(command, arg0, arg1, len(payload), checksum, command ^ 0xFFFFFFFF)
    return header + payload


def _read_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise StreamClosed()
        data += chunk
    return bytes(data)


def read_message(sock):
    command, arg0, arg1, length, _checksum, magic = _HEADER.unpack(_read_exact(sock, 24))
    if magic != command ^ 0xFFFFFFFF:
        raise StreamClosed()  # not adb: give up on the connection
    return command, arg0, arg1, _read_exact(sock, length) if length else b""


class Stream:
    """One service stream; its handler runs on a thread of its own."""

    def __init__(self, connection, local_id, remote_id):
        self._connection = connection
        self.local_id = local_id
        self.remote_id = remote_id
        self._inbox = queue.Queue()
        self._buffer = bytearray()
        self._acked = threading.Event()
        self._acked.set()
        self.closed = False

    # Called by the connection's reader.
    def deliver(self, data):
        self._inbox.put(data)

    def on_okay(self):
        self._acked.set()

    def on_close(self):
        self.closed = True
        self._acked.set()
        self._inbox.put(None)

    # Called by the service handler.
    def read_exact(self, count):
        while len(self._buffer) < count:
            chunk = self._inbox.get()
            if chunk is None:
                raise StreamClosed()
            self._connection.headset.before_ack()
            self._buffer += chunk
            self._connection.send(A_OKAY, self.local_id, self.remote_id)
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data

    def write(self, data):
        limit = self._connection.max_payload
        for start in range(0, len(data), limit):
            self._acked.wait()
            if self.closed:
                raise StreamClosed()
            self._acked.clear()
            self._connection.send(A_WRTE, self.local_id, self.remote_id,
                                  data[start:start + limit])
        self._acked.wait()  # the last chunk is taken before the stream may close

    def close(self):
        if not self.closed:
            self.closed = True
            self._connection.send(A_CLSE, self.local_id, self.remote_id)
            self._connection.forget(self.local_id)


class Connection:
    """Serves one host connection: the handshake, then streams handed to `headset`."""

    def __init__(self, sock, headset):
        self._sock = sock
        self.headset = headset
        self._send_lock = threading.Lock()
        self._streams = {}
        self._next_id = 1
        self.max_payload = MAX_PAYLOAD
        self._online = False

    def send(self, command, arg0, arg1, payload=b""):
        with self._send_lock:
            try:
                self._sock.sendall(pack_message(command, arg0, arg1, payload))
            except OSError as error:
                raise StreamClosed() from error

    def forget(self, local_id):
        self._streams.pop(local_id, None)

    def serve(self):
        try:
            while True:
                self._dispatch(*read_message(self._sock))
        except (StreamClosed, OSError):
            pass
        finally:
            for stream in list(self._streams.values()):
                stream.on_close()
            self._sock.close()

    def _dispatch(self, command, arg0, arg1, payload):
        mode = self.headset.mode
        if command == A_CNXN:
            self.max_payload = min(MAX_PAYLOAD, arg1)
            if mode == "device":
                # A locked headset: ask for a signature first. Any answer is taken as
                # proof of an accepted key, since the test's key is new on every run.
                self._send_token()
            elif mode == "unauthorized":
                self._send_token()
            # "silent": the host's CNXN stays unanswered
        elif command == A_AUTH:
            if mode == "device":
                self._accept()
            elif mode == "unauthorized" and arg0 == AUTH_SIGNATURE:
                self._send_token()  # reject the signature; the host then offers its key
            # "unauthorized" leaves the offered public key waiting for a user who never comes
        elif command == A_OPEN and self._online:
            self._open(arg0, payload.rstrip(b"\0").decode("utf-8", "replace"))
        elif command == A_WRTE and arg1 in self._streams:
            self._streams[arg1].deliver(payload)
        elif command == A_OKAY and arg1 in self._streams:
            self._streams[arg1].on_okay()
        elif command == A_CLSE and arg1 in self._streams:
            self._streams.pop(arg1).on_close()

    def _send_token(self):
        self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))

    def _accept(self):
        if not self._online:
            self._online = True
            self.send(A_CNXN, A_VERSION, MAX_PAYLOAD, self.headset.banner().encode("utf-8"))

    def _open(self, remote_id, service):
        handler = self.headset.handler_for(service)
        if handler is None:
            self.send(A_CLSE, 0, remote_id)  # refused, as adbd refuses an unknown service
            return
        local_id = self._next_id
        self._next_id += 1
        stream = Stream(self, local_id, remote_id)
        self._streams[local_id] = stream
        self.send(A_OKAY, local_id, remote_id)
        threading.Thread(target=self._run_handler, args=(handler, stream), daemon=True).start()

    @staticmethod
    def _run_handler(handler, stream):
        try:
            handler(stream)
        except StreamClosed:
            pass
        finally:
            try:
                stream.close()
            except StreamClosed:
                pass


def serve_forever(listener, headset):
    """Accepts host connections on `listener`, each served on its own thread."""
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Connection(sock, headset).serve, daemon=True).start()
