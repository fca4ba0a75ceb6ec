#!/usr/bin/env python3
"""A user's first run of the Windows app under Wine, against the Windows service under Wine's real
service control manager, in the simulated world with the Windows builds of the stand-ins: the app
lies unpacked in a folder of the user's with the service and the child stand-ins beside it, the tool
stand-ins in system32 (PowerShell's runs the elevated install script at once). The walk program
(the real app, driven by clicks) installs the service through the setup gate, imports a profile
from a subscription API served here over HTTPS on 127.0.0.1, connects, checks status and time, and
disconnects; then the service is stopped and uninstalled and nothing may be left running.

Runs inside a prefix prepared by scripts/wine-run:

    first_run_wine.py --walk W.exe --service S.exe --standin SIM.exe --runner wine-with-qt
                      --cert cert.pem --key key.pem --pictures <folder>
"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from pathlib import Path, PureWindowsPath

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "windows"))
import service_scenarios as world  # noqa: E402

EMAIL = "first-run@tessaril.test"
PASSWORD = "first-run-password"
SOCKS_PORT = 10809


class SubscriptionApi(http.server.BaseHTTPRequestHandler):
    """GET /api/subscription/status?email=…: the demo account's answer, else 404."""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        email = urllib.parse.parse_qs(url.query).get("email", [""])[0]
        if url.path != "/api/subscription/status" or email != EMAIL:
            self.answer(404, {"error": "no subscription"})
            return
        self.answer(200, {"email": EMAIL, "status": "active", "connections": [
            {"ip": "127.0.0.1", "port": 8388, "method": "chacha20-ietf-poly1305", "password": "other"},
            {"ip": "127.0.0.1", "port": 8389, "method": "aes-256-gcm", "password": PASSWORD}]})

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve_api(cert, key):
    """The API on 127.0.0.1 with the test certificate; Python ends TLS on the host, so Wine's
    schannel is only ever the client."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SubscriptionApi)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def run_walk(args, install, data_dir, pictures):
    """Runs the walk under Wine; returns (exit code, its output). Its output goes to a file: a
    booted prefix's background processes may hold a pipe open."""
    walk = install.source_dir / "tessaril-first-run-walk.exe"
    shutil.copy(args.walk, world.host_path(walk))
    # The faces of the other Wine pictures (scripts/screenshots-wine), not the prefix's fallback.
    subprocess.run([str(Path(__file__).resolve().parents[2] / "scripts" / "wine-ui-fonts")],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(
            [args.runner, str(walk), EMAIL, PASSWORD, f"https://127.0.0.1:{args.api_port}",
             "Z:" + str(Path(args.cert).resolve()).replace("/", "\\"), "Z:" + pictures.replace("/", "\\"),
             str(data_dir)],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
        try:
            rc = process.wait(timeout=180)
        except subprocess.TimeoutExpired:
            process.kill()  # our own child, by its handle
            process.wait()
            rc = "timeout"
        out.seek(0)
        return rc, out.read().decode("utf-8", "replace").replace("\r\n", "\n")


def main():
    parser = argparse.ArgumentParser()
    for option in ["walk", "service", "standin", "runner", "cert", "key", "pictures"]:
        parser.add_argument(f"--{option}", required=True)
    args = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        sys.exit("run inside scripts/wine-run: WINEPREFIX is not set")
    shutil.rmtree(args.pictures, ignore_errors=True)
    os.makedirs(args.pictures)

    api = serve_api(args.cert, args.key)
    args.api_port = api.server_address[1]
    install = world.Install("first_run", args)
    # The children the installed service starts read their world from beside them.
    installed = world.host_path(world.INSTALLED)
    installed.mkdir(parents=True, exist_ok=True)
    (installed / "sim-world.txt").write_text(str(install.world))
    data_dir = PureWindowsPath(r"C:\tessaril-first-run-data")
    shutil.rmtree(world.host_path(data_dir), ignore_errors=True)
    check = world.check
    try:
        world.wait_for_free_control_port()
        rc, output = run_walk(args, install, data_dir, os.path.abspath(args.pictures))
        print(output, flush=True)
        check(rc == 0, f"the walk passed (exit {rc})")
        for step in ["gate", "install", "import", "connect", "duration", "disconnect"]:
            check(any(l.startswith("walk: ") and f" {step} " in l and " ok " in l
                      for l in output.splitlines()), f"walk step {step}")

        # Installed into Program Files from the app's folder, and started by the manager.
        for name in world.SERVICE_FILES:
            check(world.files_equal(world.INSTALLED / name, install.source_dir / name),
                  f"{name} installed in {world.INSTALLED}")
        check((world.registry_values() or {}).get("ImagePath") ==
              f'"{world.INSTALLED}\\tessaril-svc.exe"', "registered from Program Files")
        log = install.log()
        check("[Main] Starting as Windows service" in log, "the service ran under the manager")

        # The tunnel the app asked for, and nothing of it left.
        calls = install.calls()
        for call in [f"quorlink -f {world.INSTALLED}\\ss-config.yaml",
                     f"tun2socks -device tun://Tessaril -proxy socks5://127.0.0.1:{SOCKS_PORT}"
                     " -loglevel error -tcp-rcvbuf 32768 -tcp-sndbuf 32768 -mtu 1400",
                     "route add 127.0.0.1 mask 255.255.255.255 192.168.1.1 metric 1",
                     "route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1",
                     "route delete 0.0.0.0 mask 128.0.0.0 198.18.0.1"]:
            check(call in calls, f"called: {call}\n  " + "\n  ".join(calls))
        check(install.routes() == [], f"routes after disconnect: {install.routes()}")
        check(not install.running("quorlink.exe") and not install.running("tun2socks.exe"),
              "no child runs after disconnect")
    finally:
        world.uninstall(install)
        api.shutdown()
        shutil.rmtree(world.host_path(data_dir), ignore_errors=True)
    check(world.registry_values() is None, "the service is gone after uninstall")
    if world.failures:
        print("service log:\n" + install.log(), flush=True)
        sys.exit(f"{len(world.failures)} check(s) failed")
    print("ok")


if __name__ == "__main__":
    main()
