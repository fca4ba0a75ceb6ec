#!/usr/bin/env python3
"""The built tun2socks on Linux, as the service starts it: with the twelve arguments it makes the
TUN device "Tessaril" (up, MTU 1400); with the service's address and half-space routes on it, a
TCP connection and a UDP datagram to far addresses reach the SOCKS5 stand-in as a CONNECT and a UDP
association to those addresses and come back; SIGTERM ends it and the device goes. Arguments it
does not take give the usage line and exit code 2.

Each case runs in a network namespace of its own (made here with unshare; root only), so the
routes change nothing outside; addresses from the documentation ranges.

    tun_program_test.py <tunnel|usage> --program build/debug/forwarder/tun2socks
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from socks_standin import SocksStandin  # noqa: E402

EXIT_USAGE = 2
# What CTest counts as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def ip(*args):
    return subprocess.run(["ip", *args], check=True, capture_output=True, text=True).stdout


def arguments(proxy_port):
    return ["-device", "tun://Tessaril", "-proxy", f"socks5://127.0.0.1:{proxy_port}",
            "-loglevel", "error", "-tcp-rcvbuf", "32768", "-tcp-sndbuf", "32768", "-mtu", "1400"]


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def device_present():
    return subprocess.run(["ip", "link", "show", "Tessaril"], capture_output=True).returncode == 0


def tunnel(program):
    ip("link", "set", "lo", "up")
    socks = SocksStandin()
    forwarder = subprocess.Popen([program, *arguments(socks.port)], stdin=subprocess.DEVNULL)
    try:
        check(wait_for(device_present), "the device Tessaril appears")
        # The name appears first, then the MTU and the state follow.
        configured = lambda: "mtu 1400" in (link := ip("-o", "link", "show", "Tessaril")) and (
            ",UP" in link or "<UP" in link)
        check(wait_for(configured), f"up with MTU 1400: {ip('-o', 'link', 'show', 'Tessaril')}")
        # What the service does on Windows, in Linux words.
        ip("addr", "add", "198.18.0.1/16", "dev", "Tessaril")
        ip("route", "add", "0.0.0.0/1", "dev", "Tessaril")
        ip("route", "add", "128.0.0.0/1", "dev", "Tessaril")

        with socket.create_connection(("198.51.100.7", 80), timeout=5) as connection:
            connection.sendall(b"ping through the tunnel")
            connection.shutdown(socket.SHUT_WR)
            echoed = b""
            while chunk := connection.recv(4096):
                echoed += chunk
        check(echoed == b"ping through the tunnel", f"TCP data came back: {echoed!r}")
        check(("198.51.100.7", 80) in socks.connects, f"CONNECT to 198.51.100.7:80: {socks.connects}")
        check(wait_for(lambda: ("198.51.100.7", 80) in socks.finished),
              "the app's FIN reached the proxy")

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.settimeout(5)
            udp.sendto(b"question", ("203.0.113.5", 53))
            answer, sender = udp.recvfrom(4096)
        check(answer == b"question" and sender == ("203.0.113.5", 53),
              f"the UDP answer came from 203.0.113.5:53: {answer!r} from {sender}")
        check(("203.0.113.5", 53, b"question") in socks.datagrams,
              f"the datagram went through a UDP association: {socks.datagrams}")

        forwarder.send_signal(signal.SIGTERM)
        check(forwarder.wait(timeout=10) == 0, f"SIGTERM ends it with 0: {forwarder.returncode}")
        check(wait_for(lambda: not device_present()), "the device goes with the program")
    finally:
        if forwarder.poll() is None:
            forwarder.kill()
            forwarder.wait()
        socks.close()


def usage(program):
    good = arguments(1080)
    cases = {
        "no arguments": [],
        "one missing": good[:-2],
        "one extra": good + ["-udp", "on"],
        "given twice": good + ["-mtu", "1400"],
        "not a number": good[:-1] + ["big"],
        "not SOCKS5": good[:3] + ["http://127.0.0.1:1080"] + good[4:],
    }
    for name, args in cases.items():
        result = subprocess.run([program, *args], capture_output=True, text=True, timeout=10)
        check(result.returncode == EXIT_USAGE, f"{name}: exit code {result.returncode}")
        check("usage: tun2socks -device tun://<name>" in result.stderr,
              f"{name}: usage line on standard error: {result.stderr!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["tunnel", "usage"])
    parser.add_argument("--program", required=True)
    options = parser.parse_args()
    if options.case == "tunnel" and os.environ.get("TUN_PROGRAM_TEST_INSIDE") != "1":
        if not os.path.exists("/dev/net/tun") or \
                subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
            print("skipped: no TUN device or network namespaces here (needs root)", flush=True)
            return SKIPPED
        # A namespace of its own, with nothing but its loopback.
        return subprocess.run(["unshare", "--net", sys.executable, __file__, *sys.argv[1:]],
                              env={**os.environ, "TUN_PROGRAM_TEST_INSIDE": "1"}).returncode
    {"tunnel": tunnel, "usage": usage}[options.case](options.program)
    print("ok" if not failures else f"{len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
