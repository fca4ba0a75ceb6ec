#!/usr/bin/env python3
"""tun2socks.exe's Windows device code under Wine, with our stand-in wintun.dll beside it (Wine
has no Wintun driver): the adapter is created as "Tessaril" with the tunnel type "Tessaril"; a TCP
handshake and data injected as packets become a SOCKS5 CONNECT on the loopback stand-in, the
echoed data comes back as packets with valid checksums, a UDP datagram makes the round trip
through a UDP association; the adapter going away ends the program with its exit code. Without
wintun.dll, with one that does not load, or when no adapter can be made, the program ends at once
with the exit code and message of each.

Runs inside a prefix prepared by scripts/wine-run:

    wintun_wine_test.py <packets|missing|unloadable|no_adapter>
                        --program tun2socks.exe --standin wintun.dll

Wine's standard error is never piped (a booted prefix's background processes may hold it):
the program writes it to a file.
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import packets  # noqa: E402
from socks_standin import SocksStandin  # noqa: E402

# common/forwarder_exit.h
EXIT_WINTUN_MISSING, EXIT_WINTUN_UNLOADABLE, EXIT_ADAPTER_FAILED, EXIT_DEVICE_LOST = 4, 5, 6, 7
APP = ("198.18.0.1", 40000)
FAR = ("203.0.113.9", 443)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def arguments(proxy_port):
    return ["-device", "tun://Tessaril", "-proxy", f"socks5://127.0.0.1:{proxy_port}",
            "-loglevel", "error", "-tcp-rcvbuf", "32768", "-tcp-sndbuf", "32768", "-mtu", "1400"]


class Program:
    """tun2socks.exe started under Wine from `folder`, its standard error in a file."""

    def __init__(self, folder, proxy_port, environment=None):
        self.errors = folder / "stderr.txt"
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(["wine", str(folder / "tun2socks.exe"), *arguments(proxy_port)],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=errors, env={**os.environ, **(environment or {})})

    def wait(self, seconds=60):
        code = self.process.wait(timeout=seconds)
        return code, self.errors.read_text(errors="replace").replace("\r\n", "\n")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Adapter:
    """The test's end of the stand-in adapter: packets in and out as length-prefixed frames."""

    def __init__(self, connection):
        self.connection = connection
        connection.settimeout(30)

    def _exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.connection.recv(size - len(data))
            if not chunk:
                raise ConnectionError("the stand-in closed the adapter")
            data += chunk
        return data

    def read(self):
        size = struct.unpack("!I", self._exactly(4))[0]
        return self._exactly(size)

    def write(self, packet):
        self.connection.sendall(struct.pack("!I", len(packet)) + packet)

    def wait_for(self, wanted, what):
        """Reads packets until `wanted(fields)` holds for one; checks every checksum on the way."""
        while True:
            fields = packets.parse(self.read())
            check(fields is not None and fields["valid"], f"a well-formed packet while waiting for {what}")
            if fields and wanted(fields):
                return fields


def folder_with(program, dll=None, junk_dll=False):
    folder = Path(tempfile.mkdtemp(prefix="tun2socks-wine-"))
    shutil.copy(program, folder / "tun2socks.exe")
    if dll:
        shutil.copy(dll, folder / "wintun.dll")
    if junk_dll:
        (folder / "wintun.dll").write_bytes(b"not a library\n" * 64)
    return folder


def case_packets(options):
    folder = folder_with(options.program, options.standin)
    socks = SocksStandin()
    test_end = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test_end.bind(("127.0.0.1", 0))
    test_end.listen(1)
    test_end.settimeout(60)
    program = Program(folder, socks.port, {"TESSARIL_WINTUN_STANDIN_PORT": str(test_end.getsockname()[1])})
    try:
        connection, _ = test_end.accept()
        adapter = Adapter(connection)
        hello = adapter.read()
        check(hello == b"create Tessaril Tessaril", f"adapter and tunnel type named Tessaril: {hello!r}")

        adapter.write(packets.tcp(APP, FAR, 1000, 0, packets.SYN, mss=1360))
        syn_ack = adapter.wait_for(lambda f: f["protocol"] == 6 and f["flags"] & packets.SYN, "the SYN-ACK")
        check(syn_ack["source"] == FAR and syn_ack["destination"] == APP, f"SYN-ACK between the ends: {syn_ack}")
        check(syn_ack["ack"] == 1001, "the SYN-ACK acknowledges the SYN")
        ours = syn_ack["seq"] + 1
        adapter.write(packets.tcp(APP, FAR, 1001, ours, packets.ACK))
        request = b"hello through Wintun"
        adapter.write(packets.tcp(APP, FAR, 1001, ours, packets.ACK | packets.PSH, request))
        echoed = adapter.wait_for(lambda f: f["protocol"] == 6 and f["data"], "the echoed data")
        check(echoed["data"] == request, f"the data came back: {echoed['data']!r}")
        check(FAR in socks.connects, f"a SOCKS5 CONNECT to {FAR}: {socks.connects}")

        dns = ("192.0.2.53", 53)
        adapter.write(packets.udp(("198.18.0.1", 5000), dns, b"question"))
        answer = adapter.wait_for(lambda f: f["protocol"] == 17, "the UDP answer")
        check(answer["source"] == dns and answer["data"] == b"question", f"the UDP answer: {answer}")

        # The adapter goes away: the session ends, and so does the program.
        connection.close()
        code, errors = program.wait()
        check(code == EXIT_DEVICE_LOST, f"exit code {EXIT_DEVICE_LOST} when the adapter goes: {code} {errors!r}")
    finally:
        program.stop()
        socks.close()
        test_end.close()
        shutil.rmtree(folder, ignore_errors=True)


def case_early_end(options, folder, environment, code, message):
    try:
        program = Program(folder, 1080, environment)
        got, errors = program.wait()
        check(got == code, f"exit code {code}: {got}")
        check(message in errors, f"standard error names the reason ({message!r}): {errors!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["packets", "missing", "unloadable", "no_adapter"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    options = parser.parse_args()
    if options.case == "packets":
        case_packets(options)
    elif options.case == "missing":
        case_early_end(options, folder_with(options.program), {}, EXIT_WINTUN_MISSING,
                       "wintun.dll is missing from ")
    elif options.case == "unloadable":
        case_early_end(options, folder_with(options.program, junk_dll=True), {},
                       EXIT_WINTUN_UNLOADABLE, "could not be loaded")
    else:
        environment = {"TESSARIL_WINTUN_STANDIN_PORT": ""}
        case_early_end(options, folder_with(options.program, options.standin), environment,
                       EXIT_ADAPTER_FAILED, "create the Wintun adapter Tessaril")
    print("ok" if not failures else f"{len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
