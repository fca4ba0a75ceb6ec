"""A SOCKS5 server for the forwarder's program tests, on 127.0.0.1: no authentication, CONNECT and
UDP ASSOCIATE for IPv4 targets. It reaches no target: a CONNECT is answered at once and echoes what
the client sends until the client finishes; a UDP association echoes each datagram back as if the
target had answered. What it was asked for is kept in `connects`, `associations` and
`datagrams`, for the test to check."""
import socket
import struct
import threading


class SocksStandin:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connects = []      # (address, port) of every CONNECT
        self.finished = []      # (address, port) of every CONNECT whose client sent its FIN
        self.associations = 0
        self.datagrams = []     # (address, port, payload) of every relayed datagram
        self.threads = []
        self.closing = False
        self._start(self._accept)

    def close(self):
        self.closing = True
        self.listener.close()

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self._start(self._serve, client)

    @staticmethod
    def _read(connection, size):
        data = b""
        while len(data) < size:
            chunk = connection.recv(size - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _serve(self, client):
        with client:
            try:
                version, count = self._read(client, 2)
                self._read(client, count)
                client.sendall(bytes([5, 0]))
                version, command, _, kind = self._read(client, 4)
                if version != 5 or kind != 1:
                    client.sendall(bytes([5, 8, 0, 1, 0, 0, 0, 0, 0, 0]))
                    return
                address = socket.inet_ntoa(self._read(client, 4))
                port = struct.unpack("!H", self._read(client, 2))[0]
                if command == 1:
                    self._echo(client, (address, port))
                elif command == 3:
                    self._associate(client)
                else:
                    client.sendall(bytes([5, 7, 0, 1, 0, 0, 0, 0, 0, 0]))
            except (ConnectionError, OSError):
                return

    def _echo(self, client, target):
        with self.lock:
            self.connects.append(target)
        client.sendall(bytes([5, 0, 0, 1, 127, 0, 0, 1]) + struct.pack("!H", self.port))
        while True:
            data = client.recv(65536)
            if not data:
                break
            client.sendall(data)
        with self.lock:
            self.finished.append(target)
        client.shutdown(socket.SHUT_WR)

    def _associate(self, client):
        relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        relay.bind(("127.0.0.1", 0))
        with self.lock:
            self.associations += 1
        client.sendall(bytes([5, 0, 0, 1, 127, 0, 0, 1]) + struct.pack("!H", relay.getsockname()[1]))
        self._start(self._relay, relay)
        # The association lasts as long as this connection.
        while client.recv(1):
            pass
        relay.close()

    def _relay(self, relay):
        while True:
            try:
                datagram, sender = relay.recvfrom(65536)
            except OSError:
                return
            if len(datagram) < 10 or datagram[2] != 0 or datagram[3] != 1:
                continue
            address = socket.inet_ntoa(datagram[4:8])
            port = struct.unpack("!H", datagram[8:10])[0]
            with self.lock:
                self.datagrams.append((address, port, datagram[10:]))
            try:
                relay.sendto(datagram, sender)
            except OSError:
                return
