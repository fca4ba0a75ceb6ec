#!/usr/bin/env python3
"""The Windows build of the proxy core under Wine against Debian's ss-server on Linux: started as
the service starts it (`quorlink.exe -f <full path>`, here from a folder with a non-ASCII name),
a download through its SOCKS5 port checked by hash, then its refusals by exit code (a cipher it
cannot do, a port another program holds).

Runs inside a prefix prepared by scripts/wine-run (WINEPREFIX set, persistent wineserver):

    proxy_core_wine.py --core quorlink.exe

Wine's standard error is never piped (a booted prefix's background processes may hold it open):
every Wine call writes its output to files.
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path, PureWindowsPath

FOLDER = PureWindowsPath("C:\\") / "コア quorlink"
PASSWORD = 'pa"ss\\word $`'
SIZE = 8 * 1024 * 1024
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def yaml_quoted(text):
    """The service's double-quoted scalar (common/yaml_scalar.cpp)."""
    out = ""
    for ch in text:
        c = ord(ch)
        if ch in '\\"':
            out += "\\" + ch
        elif ch in "\n\r\t":
            out += {"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch]
        elif c < 32 or c == 127:
            out += "\\x%02x" % c
        else:
            out += ch
    return '"' + out + '"'


def config(mixed_port, server_port, cipher):
    return (f"mixed-port: {mixed_port}\nallow-lan: false\nmode: rule\nlog-level: error\n"
            "geodata-mode: false\ngeo-auto-update: false\ntcp-concurrent: false\n\n"
            "profile:\n  store-selected: false\n  store-fake-ip: false\n\n"
            "proxies:\n  - name: tessaril\n    type: ss\n"
            f"    server: {yaml_quoted('127.0.0.1')}\n    port: {server_port}\n"
            f"    cipher: {yaml_quoted(cipher)}\n    password: {yaml_quoted(PASSWORD)}\n"
            "    timeout: 30\n\nrules:\n  - MATCH,tessaril\n")


def payload():
    return hashlib.shake_256(b"quorlink under wine").digest(SIZE)


def serve_target(listener):
    """Each connection gets the payload and the end."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.sendall(payload())


def socks_download(port, target_port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            return None
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
        reply = b""
        while len(reply) < 10:
            more = s.recv(10 - len(reply))
            if not more:
                return None
            reply += more
        if reply[1] != 0:
            return None
        data = bytearray()
        while chunk := s.recv(1 << 16):
            data += chunk
        return bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    args = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="tessaril-core-wine-"))
    folder = Path(os.environ["WINEPREFIX"]) / "drive_c" / FOLDER.parts[1]
    folder.mkdir(parents=True, exist_ok=True)
    core = Path(args.core)
    for f in [core, *core.parent.glob("*.dll")]:
        shutil.copy(f, folder / f.name)

    server_port = free_port()
    settings = scratch / "ss-server.json"
    settings.write_text(json.dumps({"server": "127.0.0.1", "server_port": server_port,
                                    "password": PASSWORD, "method": "aes-256-gcm",
                                    "timeout": 30, "mode": "tcp_only"}))
    settings.chmod(0o600)
    listener = socket.create_server(("127.0.0.1", 0))
    target_port = listener.getsockname()[1]
    threading.Thread(target=serve_target, args=(listener,), daemon=True).start()
    processes = []
    try:
        with open(scratch / "ss-server.out", "wb") as out:
            processes.append(subprocess.Popen(["ss-server", "-c", str(settings)],
                                              stdin=subprocess.DEVNULL, stdout=out, stderr=out))
        check(wait_for_port(server_port), "ss-server listens")

        def run_core(name, cipher, mixed_port):
            (folder / name).write_text(config(mixed_port, server_port, cipher), encoding="utf-8")
            out = open(scratch / (name + ".out"), "wb")
            return subprocess.Popen(["wine", str(FOLDER / "quorlink.exe"), "-f", str(FOLDER / name)],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=out)

        socks_port = free_port()
        core_process = run_core("ss-config.yaml", "AES-256-GCM", socks_port)
        processes.append(core_process)
        check(wait_for_port(socks_port), "quorlink.exe listens on its SOCKS port")
        data = socks_download(socks_port, target_port)
        check(data is not None and hashlib.sha256(data).digest() == hashlib.sha256(payload()).digest(),
              f"the download arrives whole ({len(data or b'')} of {SIZE} bytes)")

        # The refusals the service will explain: exit codes 5 and 6 of common/core_exit.h.
        refused = run_core("xchacha.yaml", "xchacha20-ietf-poly1305", free_port())
        check(refused.wait(timeout=120) == 5, "an unsupported cipher ends with exit code 5")
        taken = run_core("taken.yaml", "aes-256-gcm", socks_port)
        check(taken.wait(timeout=120) == 6, "a port in use ends with exit code 6")
        check(core_process.poll() is None, "the serving core lives on")
    finally:
        for p in processes:
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        listener.close()
        for f in sorted(scratch.glob("*.out")):
            print(f"--- {f.name}\n{f.read_text(errors='replace')}")
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)
    print("proxy core under Wine:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
