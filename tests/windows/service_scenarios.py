#!/usr/bin/env python3
"""The Windows service under Wine's real service control manager, driven like a user and the app
drive it: registration read back from Wine's registry, `sc start`/`sc stop`, a Linux client on the
control port, a tunnel brought up with the simulated world's Windows stand-ins beside the service.

Runs inside a prefix prepared by scripts/wine-run (WINEPREFIX set, persistent wineserver):

    service_scenarios.py <registration|lifecycle|stop_during_bring_up|port_taken>
                         --service tessaril-svc.exe --standin tessaril-sim.exe

Wine's standard error is never piped (a booted prefix's background processes hold it open and a
reader would hang): every Wine call writes its output to files.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path, PureWindowsPath

SERVICE = "Tessaril"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Tessaril"
CONTROL_PORT = 23581
TOOLS = ["route", "netsh", "tasklist", "taskkill"]
SYSTEM32 = PureWindowsPath(r"C:\windows\system32")
POWERSHELL_DIR = SYSTEM32 / "WindowsPowerShell" / "v1.0"
DLL_OVERRIDES = r"HKCU\Software\Wine\DllOverrides"
INSTALLED = PureWindowsPath(r"C:\Program Files\Tessaril VPN\bin")
SERVICE_FILES = ["tessaril-svc.exe", "quorlink.exe", "tun2socks.exe"]
USAGE = ("Usage: tessaril-svc.exe <command>\n\nCommands:\n"
         "  install    Install as Windows service\n"
         "  uninstall  Remove Windows service\n"
         "  run        Run in debug mode (console)\n")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)


def wine(*args, timeout=90):
    """Runs `wine args…`; returns (exit code, stdout, stderr) with CR LF read as LF."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        rc = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        text = lambda f: f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        return rc, text(out), text(err)


def drive_c():
    return Path(os.environ["WINEPREFIX"]) / "drive_c"


def host_path(windows_path):
    """The Linux path of a path on drive C:."""
    return drive_c().joinpath(*PureWindowsPath(windows_path).parts[1:])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Install:
    """The unpacked service program in a folder of the user's, the child stand-ins beside it, the
    tool stand-ins in system32, and a simulated world of its own. `install` copies the programs
    into Program Files and runs them from there; decoys of the tools lie beside that copy (copies
    of the service program, which would make every tool run fail and leave no record)."""

    def __init__(self, name, args):
        self.source_dir = PureWindowsPath(rf"C:\Tessaril VPN\{name}")
        self.exe = self.source_dir / "tessaril-svc.exe"
        self.bin_dir = INSTALLED
        self.world = PureWindowsPath(rf"C:\tessaril-world-{name}")
        host_source = host_path(self.source_dir)
        for folder in (host_source, host_path(INSTALLED), host_path(self.world)):
            shutil.rmtree(folder, ignore_errors=True)
        host_source.mkdir(parents=True)
        host_path(self.world).mkdir(parents=True)
        shutil.copy(args.service, host_source / "tessaril-svc.exe")
        for child in ["quorlink", "tun2socks"]:
            shutil.copy(args.standin, host_source / f"{child}.exe")
        # Services start with the system's environment, so the stand-ins learn their world from a
        # file beside them.
        (host_source / "sim-world.txt").write_text(str(self.world))
        self.saved = {}
        for folder, tool in [*[(SYSTEM32, t) for t in TOOLS], (POWERSHELL_DIR, "powershell")]:
            target = host_path(folder / f"{tool}.exe")
            if target.exists() and target not in self.saved:
                self.saved[target] = target.read_bytes()
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(args.standin, target)
            (target.parent / "sim-world.txt").write_text(str(self.world))
            # Wine runs its own built-in tasklist, taskkill, netsh and powershell in place of a
            # file of that name in system32 unless told to load the file.
            wine("reg", "add", DLL_OVERRIDES, "/v", f"{tool}.exe", "/t", "REG_SZ", "/d", "native", "/f")
        self.service_program = args.service

    def restore_system_tools(self):
        for folder, tool in [*[(SYSTEM32, t) for t in TOOLS], (POWERSHELL_DIR, "powershell")]:
            target = host_path(folder / f"{tool}.exe")
            if target in self.saved:
                target.write_bytes(self.saved[target])
            else:
                target.unlink(missing_ok=True)
            (target.parent / "sim-world.txt").unlink(missing_ok=True)
            wine("reg", "delete", DLL_OVERRIDES, "/v", f"{tool}.exe", "/f")

    def place_decoys(self):
        """Tools beside the installed service: CreateProcess with a bare name would find these
        first."""
        host_installed = host_path(INSTALLED)
        for tool in [*TOOLS, "powershell"]:
            shutil.copy(self.service_program, host_installed / f"{tool}.exe")
        # The children read their world from beside them.
        (host_installed / "sim-world.txt").write_text(str(self.world))

    def run(self, *args):
        return wine(str(self.exe), *args)

    def install(self):
        """`tessaril-svc install`, which the scenarios after it need. A failure prints all it
        said; it is tried once more after a pause (once on a loaded machine it failed within a
        second of the scenario before, leaving nothing to tell why), and a second failure ends
        the scenario."""
        for attempt in (1, 2):
            rc, out, err = self.run("install")
            if rc == 0:
                return
            print(f"install attempt {attempt}: exit {rc}\nstdout: {out!r}\nstderr: {err!r}\n"
                  f"log: {self.log(INSTALLED)!r}", flush=True)
            time.sleep(2)
        self.restore_system_tools()
        check(False, "install")
        sys.exit(1)

    def log(self, folder=None):
        path = host_path((folder or self.bin_dir) / "tessaril-svc.log")
        return path.read_text(errors="replace") if path.exists() else ""

    def calls(self):
        path = host_path(self.world / "calls.jsonl")
        if not path.exists():
            return []
        return [" ".join([c["tool"], *c["args"]]) for c in map(json.loads, path.read_text().splitlines())]

    def routes(self):
        path = host_path(self.world / "routes")
        return sorted(p.name for p in path.iterdir()) if path.exists() else []

    def ipv6_routes(self):
        path = host_path(self.world / "routes6")
        return sorted(p.read_text() for p in path.iterdir()) if path.exists() else []

    def running(self, image):
        """Whether the world runs a process of `image`, asked through the tasklist stand-in."""
        _, out, _ = wine(str(SYSTEM32 / "tasklist.exe"), "/FI", f"IMAGENAME eq {image}", "/NH")
        return image in out


def query():
    """(state word, Windows exit code) of the service as `sc query` shows them."""
    _, out, _ = wine("sc", "query", SERVICE)
    state = exit_code = None
    for line in out.splitlines():
        key, _, value = line.partition(":")
        words = value.split()
        if key.strip() == "STATE" and len(words) >= 2:
            state = words[1]
        if key.strip() == "WIN32_EXIT_CODE" and words:
            exit_code = int(words[0])
    return state, exit_code


def wait_for_free_control_port(timeout=120):
    """Waits until no other program listens on the control port (on a shared machine other test
    runs hold it for a while); a scenario would otherwise talk to them."""
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", CONTROL_PORT))
                return
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit(f"127.0.0.1:{CONTROL_PORT} stays held by another program")
        time.sleep(1)


def wait_for_state(wanted, timeout=60):
    """Polls until the service is in `wanted`; returns every state seen on the way."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state, _ = query()
        if not seen or seen[-1] != state:
            seen.append(state)
        if state == wanted:
            return seen
        time.sleep(0.3)
    return seen


def registry_values():
    rc, out, _ = wine("reg", "query", SERVICE_KEY)
    if rc != 0:
        return None
    values = {}
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


class Client:
    """A control client on the Linux side, reading JSON lines."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=60)
        self.file = self.sock.makefile("rwb")

    def send(self, message):
        self.file.write((json.dumps(message) + "\n").encode())
        self.file.flush()

    def read(self):
        line = self.file.readline()
        return json.loads(line) if line else None

    def request(self, message):
        """Sends a request; returns (events before its response, the response)."""
        self.send(message)
        events = []
        while (reply := self.read()) is not None:
            if reply.get("type") == "response" and reply.get("id") == message["id"]:
                return events, reply
            events.append(reply)
        return events, None

    def close(self):
        self.sock.close()


def uninstall(install):
    wine("sc", "stop", SERVICE)
    install.run("uninstall")
    install.restore_system_tools()


def registration(args):
    install = Install("registration", args)
    try:
        registration_steps(install)
    finally:
        install.restore_system_tools()


def files_equal(a, b):
    return host_path(a).exists() and host_path(a).read_bytes() == host_path(b).read_bytes()


def registration_steps(install):
    rc, out, err = install.run()
    check((rc, out) == (0, USAGE), f"no argument from a console: usage, exit 0 (got {rc}, {out!r}, {err!r})")
    check("Service failed" not in install.log(install.source_dir),
          "a console start never asks the dispatcher")

    rc, out, err = install.run("install")
    check((rc, out) == (0, "Service installed successfully.\n"), f"install: {rc} {out!r} {err!r}")
    check("[Install] Service Tessaril installed successfully" in install.log(INSTALLED),
          "install logged in the install folder")
    check("[Install]" not in install.log(install.source_dir),
          "the elevated install writes no log into the unpacked folder")
    for name in SERVICE_FILES:
        check(files_equal(INSTALLED / name, install.source_dir / name), f"{name} copied to {INSTALLED}")

    values = registry_values() or {}
    expected = {
        "ImagePath": f'"{INSTALLED}\\tessaril-svc.exe"',  # quoted: the folder's name holds a space
        "Start": "0x2",
        "ObjectName": "LocalSystem",
        "DisplayName": "Tessaril VPN Service",
        "Description": "Manages VPN connections for the Tessaril VPN application",
        "Type": "0x10",
        "ErrorControl": "0x0",
    }
    for key, value in expected.items():
        check(values.get(key) == value, f"registry {key}: {values.get(key)!r}, want {value!r}")
    check(query()[0] == "STOPPED", "registration does not start the service")

    # Over an older copy: its files are replaced and the registration stays.
    host_path(INSTALLED / "quorlink.exe").write_bytes(b"an older proxy core")
    rc, out, err = install.run("install")
    check((rc, out) == (0, "Service installed successfully.\n"), f"install over an older copy: {rc} {out!r} {err!r}")
    check(files_equal(INSTALLED / "quorlink.exe", install.source_dir / "quorlink.exe"),
          "the older proxy core was replaced")
    check((registry_values() or {}).get("ImagePath") == expected["ImagePath"], "still registered from Program Files")

    # The installed program installing itself (a per-machine setup put it there): no copy.
    before = host_path(INSTALLED / "tessaril-svc.exe").stat().st_mtime_ns
    rc, out, err = wine(str(INSTALLED / "tessaril-svc.exe"), "install")
    check((rc, out) == (0, "Service installed successfully.\n"), f"install from Program Files: {rc} {out!r} {err!r}")
    check(host_path(INSTALLED / "tessaril-svc.exe").stat().st_mtime_ns == before, "not copied onto itself")

    rc, out, err = install.run("uninstall")
    check((rc, out) == (0, "Service uninstalled successfully.\n"), f"uninstall: {rc} {out!r} {err!r}")
    check(registry_values() is None, "the service is gone after uninstall")
    check("[Uninstall] Service Tessaril removed successfully" in install.log(INSTALLED),
          "uninstall logged in the install folder")

    rc, out, err = install.run("uninstall")
    check(rc == 1 and err.startswith("Uninstall failed: open service: "),
          f"uninstall without a service: {rc} {err!r}")


def lifecycle(args):
    install = Install("lifecycle", args)
    install.install()
    install.place_decoys()
    try:
        wait_for_free_control_port()
        wine("sc", "start", SERVICE)
        check(wait_for_state("RUNNING")[-1:] == ["RUNNING"], "sc start: running")
        log = install.log()
        for line in ["[Main] Starting as Windows service", "[Service] Running"]:
            check(line in log, f"log holds {line!r}")

        client = Client()
        _, pong = client.request({"type": "ping", "id": "p1"})
        check(pong == {"type": "response", "id": "p1", "success": True}, f"ping: {pong}")
        _, status = client.request({"type": "status", "id": "s1"})
        check(status and status.get("vpn_state") == "disconnected", f"status: {status}")

        socks = free_port()
        events, reply = client.request({
            "type": "connect", "id": "c1",
            "config": {"type": "shadowsocks", "server": "ss.example.net", "port": 8388,
                       "password": "secret", "method": "aes-256-gcm", "socks_port": socks},
            "server_ip": "203.0.113.5", "gateway": "192.168.1.1"})
        check(reply == {"type": "response", "id": "c1", "success": True, "vpn_state": "connected"},
              f"connect: {reply}")
        check([e.get("vpn_state") for e in events] == ["connecting", "connected"], f"events: {events}")
        # Wine's TCP table names no process for any socket, this Linux client's included: the
        # caller is taken as the prefix's one user, and the core's port as the core's once it was
        # free before the core started. Both are logged.
        log = install.log()
        check("(the system names no process; taken as the service's own user)" in log,
              "log tells the caller was taken as the service's own user")
        check(f"[VPN] The system names no owner for port {socks}; it was free before the core started"
              in log, "log tells the core's port was taken on its history")

        # The same command lines as the Linux run of the simulated world records, every tool the
        # one in system32: the decoys beside the service would have failed the bring-up.
        bring_up = [
            "taskkill /F /IM quorlink.exe",
            "taskkill /F /IM tun2socks.exe",
            f"quorlink -f {install.bin_dir}\\ss-config.yaml",
            f"tun2socks -device tun://Tessaril -proxy socks5://127.0.0.1:{socks}"
            " -loglevel error -tcp-rcvbuf 32768 -tcp-sndbuf 32768 -mtu 1400",
            "netsh interface ip set address Tessaril static 198.18.0.1 255.255.0.0",
            "powershell -NoProfile -Command"
            " (Get-NetAdapter -Name 'Tessaril' -ErrorAction SilentlyContinue).ifIndex",
            "route add 203.0.113.5 mask 255.255.255.255 192.168.1.1 metric 1",
            "route add 8.8.8.8 mask 255.255.255.255 192.168.1.1 metric 1",
            "route add 8.8.4.4 mask 255.255.255.255 192.168.1.1 metric 1",
            "route add 0.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1",
            "route add 128.0.0.0 mask 128.0.0.0 198.18.0.1 if 17 metric 1",
        ]
        calls = [c for c in install.calls() if not c.startswith("netsh interface show interface")]
        check(calls == bring_up, f"bring-up calls:\n  " + "\n  ".join(calls))
        check(len(install.routes()) == 5, f"routes while connected: {install.routes()}")
        check(install.running("quorlink.exe") and install.running("tun2socks.exe"),
              "both children run while connected")

        mark = len(install.calls())
        wine("sc", "stop", SERVICE)
        stop_events = [client.read(), client.read()]
        check([e and e.get("vpn_state") for e in stop_events] == ["disconnecting", "disconnected"],
              f"sc stop while connected: events {stop_events}")
        client.close()
        check(wait_for_state("STOPPED")[-1:] == ["STOPPED"], "sc stop: stopped")
        check(query()[1] == 0, "stopped with exit code 0")

        tear_down = [
            "route delete 0.0.0.0 mask 128.0.0.0 198.18.0.1",
            "route delete 128.0.0.0 mask 128.0.0.0 198.18.0.1",
            "route delete 203.0.113.5 mask 255.255.255.255",
            "route delete 8.8.8.8 mask 255.255.255.255",
            "route delete 8.8.4.4 mask 255.255.255.255",
            "taskkill /F /IM tun2socks.exe",
            "taskkill /F /IM quorlink.exe",
        ]
        check(install.calls()[mark:mark + len(tear_down)] == tear_down,
              "tear-down calls:\n  " + "\n  ".join(install.calls()[mark:]))
        check(install.routes() == [], f"routes after stop: {install.routes()}")
        check(not install.running("quorlink.exe") and not install.running("tun2socks.exe"),
              "no child runs after stop")
        check("[Service] Stop/Shutdown requested" in install.log(), "stop logged")

        # Uninstall while a tunnel is up: the stop is sent, the command succeeds after its pause,
        # and the manager removes the service once the tear-down has finished.
        wait_for_free_control_port()
        wine("sc", "start", SERVICE)
        check(wait_for_state("RUNNING")[-1:] == ["RUNNING"], "second start: running")
        client = Client()
        # A folder everyone may write (Wine reads Unix mode bits as the access list): nothing is
        # started from it, the reason names it, and so does the log.
        host_folder = host_path(INSTALLED)
        mode = host_folder.stat().st_mode
        host_folder.chmod(mode | 0o002)
        mark = len(install.calls())
        events, reply = client.request({
            "type": "connect", "id": "unsafe",
            "config": {"server": "ss.example.net", "port": 8388, "password": "secret",
                       "method": "aes-256-gcm", "socks_port": free_port()},
            "server_ip": "203.0.113.5", "gateway": "192.168.1.1"})
        host_folder.chmod(mode)
        reason = (reply or {}).get("error", "")
        check(reply and reply.get("success") is False
              and reason.startswith(f"start quorlink: {INSTALLED} is not protected: S-1-1-0 may change it"),
              f"connect from a folder everyone may write: {reply}")
        check([e.get("vpn_state") for e in events] == ["connecting", "disconnected"],
              f"unsafe connect events: {events}")
        check(f"[VPN] Refusing to run programs from {INSTALLED}: " in install.log(),
              "the refusal is logged with the folder")
        check(not any(c.startswith(("quorlink", "tun2socks")) for c in install.calls()[mark:]),
              "no child started from the unsafe folder")
        # The kill switch: Wine has no filtering engine, so the connect fails before anything
        # starts and says why; the service lives on (no other filtering function was called).
        mark = len(install.calls())
        events, reply = client.request({
            "type": "connect", "id": "k1", "kill_switch": True, "block_ipv6": True,
            "config": {"server": "ss.example.net", "port": 8388, "password": "secret",
                       "method": "aes-256-gcm", "socks_port": free_port()},
            "server_ip": "203.0.113.5", "gateway": "192.168.1.1"})
        reason = (reply or {}).get("error", "")
        check(reply and reply.get("success") is False
              and reason.startswith("kill switch: open the filtering engine: "),
              f"kill-switch connect under Wine: {reply}")
        check([e.get("vpn_state") for e in events] == ["connecting", "disconnected"],
              f"kill-switch connect events: {events}")
        check(not any(c.startswith(("quorlink", "tun2socks", "netsh", "route add"))
                      for c in install.calls()[mark:]),
              "nothing started for the kill-switch connect:\n  " + "\n  ".join(install.calls()[mark:]))
        check(install.routes() == [] and install.ipv6_routes() == [],
              f"nothing left by the kill-switch connect: {install.routes()} {install.ipv6_routes()}")

        # The IPv6 block and the adapter's resolvers: the netsh command lines as the tool's own
        # argument parser receives them.
        mark = len(install.calls())
        _, reply = client.request({
            "type": "connect", "id": "c2", "block_ipv6": True,
            "config": {"server": "ss.example.net", "port": 8388, "password": "secret",
                       "method": "aes-256-gcm", "socks_port": free_port()},
            "server_ip": "203.0.113.5", "gateway": "192.168.1.1"})
        check(reply and reply.get("success") is True, f"second connect: {reply}")
        protection = [
            "netsh interface ipv4 set dnsservers name=Tessaril source=static address=8.8.8.8"
            " register=none validate=no",
            "netsh interface ipv4 add dnsservers name=Tessaril address=8.8.4.4 index=2 validate=no",
            "netsh interface ipv4 set interface interface=Tessaril metric=1",
            "netsh interface ipv6 add route prefix=2000::/3 interface=1 store=active",
            "netsh interface ipv6 add route prefix=fc00::/7 interface=1 store=active",
        ]
        seen = [c for c in install.calls()[mark:] if c.startswith("netsh interface ipv")]
        check(seen == protection, "protection calls:\n  " + "\n  ".join(seen))
        check(install.ipv6_routes() == ["2000::/3 interface 1", "fc00::/7 interface 1"],
              f"IPv6 routes while connected: {install.ipv6_routes()}")
        rc, out, err = install.run("uninstall")
        check((rc, out) == (0, "Service uninstalled successfully.\n"),
              f"uninstall while connected: {rc} {out!r} {err!r}")
        stop_events = [client.read(), client.read()]
        check([e and e.get("vpn_state") for e in stop_events] == ["disconnecting", "disconnected"],
              f"uninstall while connected: events {stop_events}")
        client.close()
        deadline = time.monotonic() + 60
        while registry_values() is not None and time.monotonic() < deadline:
            time.sleep(0.5)
        check(registry_values() is None, "removed once stopped")
        check(install.routes() == [], f"routes after uninstall: {install.routes()}")
        check(install.ipv6_routes() == [], f"IPv6 routes after uninstall: {install.ipv6_routes()}")
    finally:
        uninstall(install)


def stop_during_bring_up(args):
    install = Install("stop_during_bring_up", args)
    # The proxy core opens its port only after a while, so the bring-up is still under way when
    # the stop comes.
    host_path(install.world / "script.json").write_text(
        json.dumps({"quorlink": {"listen": True, "listenAfterMs": 3000}}))
    install.install()
    try:
        wait_for_free_control_port()
        wine("sc", "start", SERVICE)
        check(wait_for_state("RUNNING")[-1:] == ["RUNNING"], "sc start: running")
        client = Client()
        client.send({
            "type": "connect", "id": "c1",
            "config": {"server": "ss.example.net", "port": 8388, "password": "secret",
                       "method": "aes-256-gcm", "socks_port": free_port()},
            "server_ip": "203.0.113.5", "gateway": "192.168.1.1"})
        deadline = time.monotonic() + 30
        while not install.calls() and time.monotonic() < deadline:
            time.sleep(0.1)
        check(install.calls()[:1] == ["taskkill /F /IM quorlink.exe"], "bring-up began")

        stop_at = time.monotonic()
        wine("sc", "stop", SERVICE)
        seen = wait_for_state("STOPPED")
        # Well before the 20 s the bring-up would wait for the port: it gave up at its next step.
        check(seen[-1:] == ["STOPPED"] and time.monotonic() - stop_at < 15,
              f"stopped during bring-up: {seen} after {time.monotonic() - stop_at:.1f} s")
        check(query()[1] == 0, "stopped with exit code 0")
        time.sleep(4)  # past the moment the core would have opened its port
        calls = install.calls()
        check(not any(c.startswith(("tun2socks", "route add")) for c in calls),
              "the bring-up did not go on after the stop:\n  " + "\n  ".join(calls))
        check(install.routes() == [], f"routes after stop: {install.routes()}")
        check(not install.running("quorlink.exe") and not install.running("tun2socks.exe"),
              "no child runs after stop")
        client.close()
    finally:
        uninstall(install)


def socks_squatter(args):
    """A program listening on the SOCKS port before the core starts: tun2socks would hand it the
    machine's traffic, so the bring-up fails at once and tun2socks is never started."""
    install = Install("socks_squatter", args)
    install.install()
    squatter = socket.socket()
    squatter.bind(("127.0.0.1", 0))
    squatter.listen()
    socks = squatter.getsockname()[1]
    try:
        wait_for_free_control_port()
        wine("sc", "start", SERVICE)
        check(wait_for_state("RUNNING")[-1:] == ["RUNNING"], "sc start: running")
        client = Client()
        started = time.monotonic()
        events, reply = client.request({
            "type": "connect", "id": "c1",
            "config": {"server": "ss.example.net", "port": 8388, "password": "secret",
                       "method": "aes-256-gcm", "socks_port": socks},
            "server_ip": "203.0.113.5", "gateway": "192.168.1.1"})
        error = f"socks port: port {socks} is held by another program, not the proxy core"
        check(reply == {"type": "response", "id": "c1", "success": False, "error": error,
                        "vpn_state": "disconnected"}, f"connect: {reply}")
        check(time.monotonic() - started < 15, "failed at once, not after the port wait")
        check([e.get("vpn_state") for e in events] == ["connecting", "disconnected"],
              f"events: {events}")
        calls = install.calls()
        check(not any(c.startswith(("quorlink", "tun2socks", "route add")) for c in calls),
              "neither child started, no route added:\n  " + "\n  ".join(calls))
        client.close()
    finally:
        squatter.close()
        uninstall(install)


def port_taken(args):
    install = Install("port_taken", args)
    wait_for_free_control_port()
    squatter = socket.socket()
    # Connections of earlier scenarios may linger in TIME_WAIT; a listener still excludes others.
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    squatter.bind(("127.0.0.1", CONTROL_PORT))
    squatter.listen()
    install.install()
    try:
        wine("sc", "start", SERVICE)
        seen = wait_for_state("STOPPED")
        check(seen[-1:] == ["STOPPED"], f"ends stopped: {seen}")
        check("RUNNING" not in seen, f"never running: {seen}")
        check(query()[1] == 1, f"stopped with exit code 1: {query()}")
        log = install.log()
        check("[Service] Failed to start server: listen 127.0.0.1:23581: " in log,
              "log holds the listen failure")
        check("[Service] Running" not in log, "never logged running")
    finally:
        squatter.close()
        uninstall(install)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario",
                        choices=["registration", "lifecycle", "stop_during_bring_up", "port_taken",
                                 "socks_squatter"])
    parser.add_argument("--service", required=True)
    parser.add_argument("--standin", required=True)
    args = parser.parse_args()
    if "WINEPREFIX" not in os.environ:
        sys.exit("run inside scripts/wine-run: WINEPREFIX is not set")
    globals()[args.scenario](args)
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")
    print("ok")


if __name__ == "__main__":
    main()
