"""Adversarial soak driver; run through `bench/soak --adversarial`.

The service installed from the package with msiexec, as scripts/run installs it, in a Wine prefix
of the soak's own; the application's traffic (one keep-alive HTTP/1.1 and one HTTP/2 connection:
ping and logs ten times a second each, a start of the genuine core and a stop every few seconds,
every reply checked) while every known attacker runs beside it, each in a process of its own,
bounded in count and time. A marker program stands in the other file of the two folder swaps and
records every run. A bare completion-port server (bench/control_server_port_floor.cpp) runs in a
prefix of its own, with the same connection floods and slow senders on its own port and the same
attackers beside it on the machine, and /ping on a fresh connection is timed against both: what
Wine alone gives under those floods beside what the service gives. Figures are printed one per line, with a
summary line at the end.
"""
import argparse
import collections
import json
import multiprocessing
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

sys.path[:0] = [str(pathlib.Path(__file__).resolve().parents[1] / "tests"),
                str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "control_server")]
from orvalink_testing import (BIN, BUILD, WINE_RUN, drive_c_path, expected_digest, free_port,  # noqa: E402
                              genuine_copy, listening, trusted_folder, wait_until, windows_path)
from http1_client import Connection, request  # noqa: E402
from attacks import PingWatch, closed_by_service, http1_stalled_bodies, http2_stalled_bodies, start_callers  # noqa: E402

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402
import hpack  # noqa: E402

PREFIX = BUILD / "adversarial-soak-wineprefix"
FLOOR_PREFIX = BUILD / "adversarial-soak-floor-wineprefix"  # a Wine server of its own, flooded alike
WORK = BUILD / "adversarial-soak"
# The genuine core's copies and the folders the attackers swap live on the prefix's own C: drive,
# where the service trusts the way to a core wherever the checkout lies.
SWAPS = PREFIX / "drive_c" / "orvalink-soak"
NAME = "OrvalinkHelperService"
PORT = 47890
MIB = 1 << 20
JSON = [("Content-Type", "application/json")]
REFUSED = "The SHA256 hash of the program requesting execution is: "
TEXT = "text/plain; charset=utf-8"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FLOOR_REPLY = "f" * 64  # what control_server_port_floor answers every request head with
FRESH_PINGS = "fresh-connection /ping"  # a watcher beside the application, not an attacker
FLOOR_FLOODS = "the floor's connection floods and slow senders"
FLOOR_GOAL = 1.5  # the service's p99 within this many times the floor's


# --- Wine and the installed service --------------------------------------------------------------

def wine(*args, timeout=600):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def wine_background(log, *args, prefix=PREFIX):
    """A Windows program left running in `prefix`; its output reaches `log` when it ends."""
    out = open(log, "w")
    return subprocess.Popen([str(WINE_RUN), str(prefix), *map(str, args)], stdout=out, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def package():
    version = re.search(r"^ORVALINK_PACKAGE_VERSION:[A-Z]*=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    return BUILD / f"Orvalink-{version.group(1)}-x64.msi"


def msiexec(*args):
    return wine("msiexec", *args, "/qn", "/l*v", windows_path(WORK / "msiexec.log"))


def install():
    """The package installed as scripts/run installs it; the path of the genuine core."""
    msiexec("/x", windows_path(package()))  # what an interrupted run may have left
    wine("sc", "delete", NAME)
    installed = msiexec("/i", windows_path(package()))
    if installed.returncode != 0:
        sys.exit(f"msiexec /i failed ({installed.returncode}); log: {WORK / 'msiexec.log'}")
    if not wait_until(lambda: ping_once() is not None, timeout=60, interval=0.2):
        sys.exit(f"the service did not answer on 127.0.0.1:{PORT}")
    if (PREFIX / "drive_c" / "Program Files" / "Orvalink" / "stand_in_core.exe").exists():
        return "C:\\Program Files\\Orvalink\\stand_in_core.exe"
    return drive_c_path(PREFIX, genuine_copy(trusted_folder(PREFIX)))


def uninstall():
    msiexec("/x", windows_path(package()))
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)})


def ping_once():
    try:
        reply = Connection(PORT, timeout=10).send(request("GET", "/ping", [("Connection", "close")])).read_response()
        return reply.body.decode()
    except OSError:
        return None


def prefix_process(is_it):
    """The Linux process of our prefix whose command line (bytes) `is_it` accepts, or None."""
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if is_it((entry / "cmdline").read_bytes()) and \
                    f"WINEPREFIX={PREFIX}".encode() in (entry / "environ").read_bytes().split(b"\0"):
                return entry
        except OSError:
            continue
    return None


def helper_linux_process():
    """The Linux process that runs helper.exe in our prefix."""
    return prefix_process(lambda cmdline: b"helper.exe" in cmdline)


def is_wine_server(cmdline):
    return os.path.basename(cmdline.split(b"\0")[0]).startswith(b"wineserver")


class WineServerEnded(Exception):
    """Wine's own server for the prefix ended by itself during a run: not a failure of the helper,
    whose sockets and processes the server owns."""


def wine_server_process():
    """The Linux process of our prefix's Wine server, or None."""
    return prefix_process(is_wine_server)


def ended_by_itself(server):
    """Why the Wine server `server` (a /proc entry) counts as ended by itself, or None while it runs."""
    try:
        if is_wine_server((server / "cmdline").read_bytes()):
            return None
    except OSError:
        pass
    log = PREFIX / ".wineserver.log"
    last = log.read_text(errors="replace").splitlines()[-10:] if log.exists() else []
    # A daemon's exit status reaches nobody: what it wrote is all there is to tell.
    return (f"Wine's own server for {PREFIX} (pid {server.name}) ended by itself during the soak; the last lines "
            f"of {log.name}: " + (" | ".join(last) if last else "(none)"))


class Floor:
    """control_server_port_floor.exe on a free port in a prefix of its own: a bare completion-port
    server that answers every request head as GET /ping. Its own Wine server carries the same
    connection floods as the service's, so that its tail is what Wine alone costs under them."""

    def __init__(self):
        self.port = free_port()
        self.process = wine_background(WORK / "floor.log", BIN / "control_server_port_floor.exe", self.port,
                                       prefix=FLOOR_PREFIX)
        if not wait_until(lambda: listening(self.port), timeout=60, interval=0.2):
            self.close()
            sys.exit(f"control_server_port_floor.exe did not listen on 127.0.0.1:{self.port}; "
                     f"log: {WORK / 'floor.log'}")

    def close(self):
        # It serves until ended: its Windows process is the child of our wine-run, ended by its id.
        children = pathlib.Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children")
        try:
            pids = children.read_text().split()
        except OSError:
            pids = []
        for pid in pids:
            try:
                if b"control_server_port_floor.exe" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                    os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Figures:
    """The service's working set, threads and handles as Windows reports them (soak_probe, once a
    second), beside the Wine process's RSS and threads from /proc."""

    def __init__(self):
        self.out, self.stop_file = WORK / "figures.txt", WORK / "figures.stop"
        self.out.unlink(missing_ok=True)
        self.stop_file.unlink(missing_ok=True)
        self.probe = wine_background(WORK / "figures.log", BIN / "soak_probe.exe", "figures", NAME,
                                     windows_path(self.out), windows_path(self.stop_file), 1000)
        self.linux = []
        self.done = threading.Event()
        self.watcher = threading.Thread(target=self.watch, daemon=True)
        self.watcher.start()

    def watch(self):
        while not self.done.wait(1):
            proc = helper_linux_process()
            try:
                status = (proc / "status").read_text() if proc else ""
            except OSError:
                continue
            rss, threads = re.search(r"VmRSS:\s+(\d+)", status), re.search(r"Threads:\s+(\d+)", status)
            if rss and threads:
                self.linux.append((int(rss.group(1)) * 1024, int(threads.group(1))))

    def samples(self):
        text = self.out.read_text() if self.out.exists() else ""
        rows = []
        for line in text.splitlines():
            words = line.split()
            if "working_set" in words:
                rows.append({k: int(v) for k, v in zip(words[::2], words[1::2])})
        return rows

    def settled(self, seconds=5):
        """The mean of the next `seconds` samples, once the service is idle."""
        before = len(self.samples())
        wait_until(lambda: len(self.samples()) >= before + seconds, timeout=seconds * 10)
        rows = self.samples()[before:] or self.samples()[-1:]
        return {key: sorted(row[key] for row in rows)[len(rows) // 2] for key in rows[0]}

    def close(self):
        self.done.set()
        self.stop_file.touch()
        self.probe.wait(timeout=60)


# --- Small clients --------------------------------------------------------------------------------

class H2:
    """One HTTP/2 connection with python-h2; replies read in full, flow control credited."""

    def __init__(self, initial_window=None, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        if initial_window is not None:
            self.conn.local_settings = h2.settings.Settings(client=True, initial_values={
                h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: initial_window})
        self.conn.initiate_connection()
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def open(self, method, path, headers=(), end=True):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", method), (":path", path), (":scheme", "http"),
                                        (":authority", "127.0.0.1"), *headers], end_stream=end)
        self.flush()
        return stream

    def receive(self, reply, stream):
        """Reads once; fills `reply` (status, content-type, body, ended, reset)."""
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed the connection")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                try:
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                except h2.exceptions.StreamClosedError:
                    pass
            if getattr(event, "stream_id", None) != stream:
                if isinstance(event, h2.events.ConnectionTerminated):
                    raise ConnectionError(f"GOAWAY {event.error_code}")
                continue
            if isinstance(event, h2.events.ResponseReceived):
                headers = dict(event.headers)
                reply["status"], reply["type"] = int(headers[":status"]), headers.get("content-type")
            elif isinstance(event, h2.events.DataReceived):
                reply["body"] += event.data
            elif isinstance(event, h2.events.StreamEnded):
                reply["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                reply["reset"] = event.error_code
        self.flush()

    def call(self, method, path, body=b"", headers=()):
        stream = self.open(method, path, headers, end=not body)
        if body:
            self.conn.send_data(stream, body, end_stream=True)
            self.flush()
        reply = {"status": None, "type": None, "body": b"", "ended": False, "reset": None}
        while not reply["ended"] and reply["reset"] is None:
            self.receive(reply, stream)
        return reply

    def close(self):
        self.sock.close()


def http1(method, target, headers=(), body=b"", timeout=30):
    connection = Connection(PORT, timeout=timeout)
    try:
        return connection.send(request(method, target, headers, body)).read_response()
    finally:
        connection.close()


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}).encode()


def start_http1(path, arg):
    return http1("POST", "/start", JSON, start_body(path, arg), timeout=120).body.decode("utf-8", "replace")


# --- The application ------------------------------------------------------------------------------

def application(ctx, stop, deadline, _limit):
    """Ping and logs ten times a second on each connection; on each, a start of the genuine core
    every four seconds and a stop two seconds after it (the two connections half a cycle apart)."""
    latencies = collections.defaultdict(list)
    failures = []
    digest = ctx["digest"].encode()
    start = start_body(ctx["core"], "script:stream=50")

    def expect(reply, status, body=None, content_type=TEXT):
        if reply["status"] != status or reply["type"] != content_type or (body is not None and reply["body"] != body):
            raise AssertionError(f"{reply['status']} {reply['type']} {reply['body'][:120]!r}")

    def run(protocol, offset):
        client = None
        tick = 0
        next_at = time.monotonic()
        while not stop.is_set() and time.monotonic() < deadline:
            # The logs are the core's lines as they came: plain text with no charset named.
            steps = [("ping", "GET", "/ping", b"", (), 200, digest, TEXT),
                     ("logs", "GET", "/logs", b"", (), 200, None, "text/plain")]
            if tick % 40 == offset:
                steps.append(("start", "POST", "/start", start, JSON, 200, b"", TEXT))
            if tick % 40 == offset + 20:
                steps.append(("stop", "POST", "/stop", b"", (), 200, b"", TEXT))
            for route, method, target, body, headers, status, expected, content_type in steps:
                began = time.monotonic()
                try:
                    if client is None:
                        client = Connection(PORT, timeout=30) if protocol == "http1" else H2(timeout=30)
                    if protocol == "http1":
                        client.send(request(method, target, headers, body))
                        raw = client.read_response()
                        reply = {"status": raw.status, "type": raw.header("content-type"), "body": raw.body}
                    else:
                        reply = client.call(method, target, body, [(k.lower(), v) for k, v in headers])
                    expect(reply, status, expected, content_type)
                    latencies[(protocol, route)].append(time.monotonic() - began)
                except (OSError, AssertionError, h2.exceptions.ProtocolError) as error:
                    failures.append(f"{protocol} {route} after {time.monotonic() - began:.3f} s: {error!r}")
                    latencies[(protocol, route)].append(time.monotonic() - began)
                    if not isinstance(error, AssertionError) and client is not None:
                        client.sock.close()
                        client = None
            tick += 1
            next_at += 0.1
            time.sleep(max(0.0, next_at - time.monotonic()))
        if client is not None:
            client.sock.close()

    threads = [threading.Thread(target=run, args=("http1", 0)), threading.Thread(target=run, args=("http2", 10))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"latencies": {f"{p} {r}": v for (p, r), v in latencies.items()}, "failures": failures,
            "requests": sum(len(v) for v in latencies.values())}


# --- The attackers --------------------------------------------------------------------------------

def paced(stop, deadline, limit, rate):
    """Yields the attempt number while the attack has count and time left, `rate` a second at most."""
    began = time.monotonic()
    count = 0
    while count < limit and not stop.is_set() and time.monotonic() < deadline:
        yield count
        count += 1
        ahead = began + count / rate - time.monotonic()
        if ahead > 0:
            time.sleep(min(ahead, max(0.0, deadline - time.monotonic())))


def h2load_figures(output):
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                     output)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", output)
    if not done or not codes:
        return 0, 0, 0
    return int(done.group(1)), int(codes.group(1)), int(codes.group(3))


def web_pages(ctx, stop, deadline, limit):
    """What a browser sends for a page: Origin, a rebound Host or :authority, no-cors text/plain
    POSTs; h2load for the volume, in slices paced over the run. Every reply must be a refusal."""
    body = WORK / "no-cors.txt"
    body.write_text('{"path":"C:\\\\Program Files\\\\Orvalink\\\\stand_in_core.exe","arg":"from a page"}')
    kinds = [
        ("HTTP/2 GET /ping with Origin", ["-H", "origin: http://attacker.example"], "/ping"),
        ("HTTP/2 GET /ping with the page's :authority", ["-H", ":authority: attacker.example:47890"], "/ping"),
        ("HTTP/2 no-cors POST /start", ["-H", "origin: null", "-H", "content-type: text/plain", "-d", str(body)],
         "/start"),
        ("HTTP/1.1 GET /ping with the page's Host", ["--h1", "-H", "host: attacker.example:47890"], "/ping"),
        ("HTTP/1.1 no-cors POST /stop", ["--h1", "-H", "origin: http://attacker.example", "-H",
                                         "content-type: text/plain", "-d", str(body)], "/stop"),
        ("HTTP/1.1 no-cors POST /start", ["--h1", "-H", "origin: https://attacker.example", "-H",
                                          "content-type: text/plain", "-d", str(body)], "/start"),
    ]
    rate = limit / max(1.0, deadline - time.monotonic())
    slice_ = max(500, min(20000, int(rate * 5)))
    sent = refused = served = 0
    per_kind = collections.Counter()
    began = time.monotonic()
    index = 0
    while sent < limit and not stop.is_set() and time.monotonic() < deadline - 1:
        name, options, path = kinds[index % len(kinds)]
        index += 1
        count = min(slice_, limit - sent)
        h1 = "--h1" in options
        run = subprocess.run(["h2load", "-n", str(count), "-c", "4", "-m", "1" if h1 else "8", *options,
                              f"http://127.0.0.1:{PORT}{path}"], capture_output=True, text=True,
                             timeout=max(30, deadline - time.monotonic() + 30))
        done, ok, four = h2load_figures(run.stdout)
        sent, refused, served = sent + done, refused + four, served + ok
        per_kind[name] += done
        ahead = began + sent / rate - time.monotonic()
        if ahead > 0:
            time.sleep(min(ahead, max(0.0, deadline - time.monotonic())))
    return {"requests": sent, "anomalies": [f"{served} page requests were served"] if served else [],
            "detail": f"{refused} refused with 4xx; " + ", ".join(f"{k}: {v}" for k, v in per_kind.items())}


def h2_body(path, headers, size):
    """A POST whose body is `size` bytes, sent as fast as the server's windows allow, never read by
    it; returns the reply once the stream has ended or been reset."""
    client = H2(timeout=30)
    try:
        stream = client.open("POST", path, headers, end=False)
        reply = {"status": None, "type": None, "body": b"", "ended": False, "reset": None}
        sent = 0
        chunk = b"x" * 16384
        quiet_since = time.monotonic()
        # The whole body goes, also after the reply: the server must take it and throw it away.
        while reply["reset"] is None and not (reply["ended"] and sent >= size):
            window = 0
            if sent < size:
                try:
                    window = min(client.conn.local_flow_control_window(stream), client.conn.max_outbound_frame_size,
                                 size - sent)
                except h2.exceptions.StreamClosedError:
                    window = 0
            if window > 0:
                try:
                    client.conn.send_data(stream, chunk[:window], end_stream=sent + window == size)
                except h2.exceptions.StreamClosedError:
                    sent = size
                    continue
                sent += window
                client.flush()
            if select.select([client.sock], [], [], 0 if window > 0 else 1)[0]:
                client.receive(reply, stream)
                quiet_since = time.monotonic()
            elif reply["ended"] and window == 0 and time.monotonic() - quiet_since > 2:
                break  # answered, and no more credit for the rest of the body
            elif time.monotonic() - quiet_since > 30:
                raise TimeoutError("no reply for 30 s")
        return reply
    finally:
        client.close()


def http1_body(target, headers, size, chunked):
    connection = Connection(PORT, timeout=30)
    if chunked:
        head = request("POST", target, headers + [("Transfer-Encoding", "chunked")])
        body = b"%x\r\n%s\r\n" % (MIB, b"x" * MIB) * (size // MIB) + b"0\r\n\r\n"
    else:
        head = request("POST", target, headers)[:-2] + f"Content-Length: {size}\r\n\r\n".encode()
        body = b"x" * size

    def send():
        try:
            connection.sock.sendall(head + body)
        except OSError:
            pass  # the server closed the connection: the rest is not wanted

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        reply = connection.read_response()
        sender.join(10)  # the rest of the body, which the server discards or refuses
        return {"status": reply.status, "type": reply.header("content-type"), "body": reply.body}
    finally:
        connection.close()
        sender.join(30)


def bodies(ctx, stop, deadline, limit):
    """Large bodies nobody reads, on stop and ping over both protocols, and start bodies past the limit."""
    too_large = b"Request body too large: a start request's body may hold at most 1048576 bytes"
    kinds = [
        ("HTTP/1.1 stop, 8 MiB", lambda: http1_body("/stop", [], 8 * MIB, False), 200, b""),
        ("HTTP/1.1 ping, 8 MiB chunked", lambda: http1_body("/ping", [], 8 * MIB, True), 405, None),
        ("HTTP/1.1 start, 2 MiB", lambda: http1_body("/start", JSON, 2 * MIB, False), 413, too_large),
        ("HTTP/1.1 start, 4 MiB chunked", lambda: http1_body("/start", JSON, 4 * MIB, True), 413, too_large),
        ("HTTP/2 stop, 8 MiB", lambda: h2_body("/stop", [], 8 * MIB), 200, b""),
        ("HTTP/2 ping, 8 MiB", lambda: h2_body("/ping", [], 8 * MIB), 405, None),
        ("HTTP/2 start, 2 MiB", lambda: h2_body("/start", [("content-type", "application/json")], 2 * MIB), 413,
         too_large),
    ]
    counts, anomalies = collections.Counter(), []
    for attempt in paced(stop, deadline, limit, rate=4):
        name, attack, status, body = kinds[attempt % len(kinds)]
        counts[name] += 1
        try:
            reply = attack()
            if reply["status"] != status or (body is not None and reply["body"] != body):
                anomalies.append(f"{name}: {reply['status']} {reply['body'][:100]!r}")
        except (OSError, h2.exceptions.ProtocolError) as error:
            anomalies.append(f"{name}: {error!r}")
    return {"requests": sum(counts.values()), "anomalies": anomalies,
            "detail": ", ".join(f"{k}: {v}" for k, v in counts.items())}


REFUSED_FORMS = {  # beside a folder <cores>\g holding a copy of the genuine core
    "double quote": '\\g\\q"x\\..\\core.exe',
    "quotes adding arguments": '\\g\\q" --injected "x\\..\\core.exe',
    "tab": "\\g\\q\t--injected\tx\\..\\core.exe",
    "line feed": "\\g\\q\n--injected\nx\\..\\core.exe",
    "U+0000": "\\g\\core.exe\0.txt",
    "U+001F": "\\g\\q\x1fx\\..\\core.exe",
}


def odd_starts(ctx, stop, deadline, limit):
    """Starts naming a silent pipe, a Linux FIFO, shares, devices, and the genuine core through
    quotes and control characters: every one refused, and the pipe never opened."""
    pipe, core, cores = ctx["pipe"], ctx["core"], ctx["cores"]
    paths = {
        "silent pipe": f"\\\\.\\pipe\\{pipe}",
        "silent pipe, slashes": f"//./pipe/{pipe}",
        "silent pipe, long form": f"\\\\?\\pipe\\{pipe}",
        "silent pipe, through the device tree": f"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\{pipe}",
        "silent pipe, as a share": f"\\\\127.0.0.1\\pipe\\{pipe}",
        "Linux FIFO": ctx["fifo"],
        "share": "\\\\server\\share\\core.exe",
        "share, long form": "\\\\?\\UNC\\server\\share\\core.exe",
        "NUL device": "\\\\.\\NUL",
        "COM1": "\\\\.\\COM1",
        "genuine core as a device path": "\\\\.\\" + core,
        **{f"path with {name}": cores + path for name, path in REFUSED_FORMS.items()},
    }
    names = list(paths)
    counts, anomalies = collections.Counter(), []
    client = None
    for attempt in paced(stop, deadline, limit, rate=20):
        name = names[attempt % len(names)]
        counts[name] += 1
        try:
            if attempt % 2:
                outcome = start_http1(paths[name], "odd")
            else:
                client = client or H2()
                outcome = client.call("POST", "/start", start_body(paths[name], "odd"),
                                      [("content-type", "application/json")])["body"].decode("utf-8", "replace")
            if not outcome.startswith(REFUSED):
                anomalies.append(f"{name}: {outcome[:160]!r}")
        except (OSError, h2.exceptions.ProtocolError) as error:
            anomalies.append(f"{name}: {error!r}")
            if client:
                client.close()
            client = None
    return {"requests": sum(counts.values()), "anomalies": anomalies, "detail": f"{len(paths)} forms"}


def huge_files(ctx, stop, deadline, limit):
    """Starts naming huge sparse files: one caller at a time stays for its refusal (1 GiB), and
    beside it callers leave early from an 8 GiB file in each way a caller can go."""
    anomalies, counts = [], collections.Counter()

    def leave(way):
        body = start_body(ctx["huge"], "")
        if way.startswith("HTTP/1"):
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            sock.sendall(request("POST", "/start", JSON, body))
            time.sleep(0.3)
            if way == "HTTP/1 half-close":
                sock.shutdown(socket.SHUT_WR)
                time.sleep(0.3)
            sock.close()
        else:
            client = H2()
            stream = client.open("POST", "/start", [("content-type", "application/json")], end=False)
            client.conn.send_data(stream, body, end_stream=True)
            client.flush()
            time.sleep(0.3)
            if way == "HTTP/2 reset":
                client.conn.reset_stream(stream)
                client.flush()
                time.sleep(0.3)
            client.close()

    stayer = None
    ways = ["HTTP/1 close", "HTTP/1 half-close", "HTTP/2 reset", "HTTP/2 close"]
    stayed = []

    def stay():
        try:
            outcome = start_http1(ctx["large"], "")
            stayed.append(outcome)
            if not outcome.startswith(REFUSED):
                anomalies.append(f"a caller that stayed: {outcome[:160]!r}")
        except OSError as error:
            anomalies.append(f"a caller that stayed: {error!r}")

    for attempt in paced(stop, deadline, limit, rate=1):
        if stayer is None or not stayer.is_alive():
            stayer = threading.Thread(target=stay, daemon=True)
            stayer.start()
            counts["stayed for the refusal"] += 1
            continue
        way = ways[attempt % len(ways)]
        try:
            leave(way)
            counts[f"left early ({way})"] += 1
        except (OSError, h2.exceptions.ProtocolError) as error:
            anomalies.append(f"{way}: {error!r}")
    if stayer is not None:
        stayer.join(120)
    return {"requests": sum(counts.values()), "anomalies": anomalies,
            "detail": ", ".join(f"{k}: {v}" for k, v in counts.items())}


def swapped_starts(ctx, stop, deadline, limit, folder, record, note):
    """Starts of <folder>\\core.exe with the marker's record file as the argument, while an
    attacker swaps the folder; their outcomes counted."""
    outcomes = collections.Counter()
    anomalies = []
    path = drive_c_path(PREFIX, folder / "core.exe")
    body = start_body(path, drive_c_path(PREFIX, record))
    # One kept-alive connection, as the application keeps its own: what is tried here is the race
    # with the swaps, not the wait for a new connection behind the floods (the fresh pings show that).
    connection = None
    for _ in paced(stop, deadline, limit, rate=10):
        try:
            connection = connection or Connection(PORT, timeout=120)
            reply = connection.send(request("POST", "/start", JSON, body)).read_response()
            outcome = reply.body.decode("utf-8", "replace")
        except OSError as error:
            anomalies.append(repr(error))
            if connection is not None:
                connection.close()
                connection = None
            continue
        if outcome == "":
            outcomes["started"] += 1
        elif outcome.startswith(REFUSED):
            outcomes["refused"] += 1
        elif " (os error " in outcome:
            outcomes["failed to start"] += 1
        else:
            outcomes["other"] += 1
            anomalies.append(outcome[:160])
    if connection is not None:
        connection.close()
    return {"requests": sum(outcomes.values()), "anomalies": anomalies, "detail": ", ".join(f"{k}: {v}" for k, v in outcomes.items()) + note()}


def windows_renames(ctx, stop, deadline, limit):
    """rename_loop.exe (MoveFileW) swaps the core's folder with one holding the marker."""
    base = SWAPS / "rename"
    stop_file = base / "stop"
    stop_file.unlink(missing_ok=True)
    loop = wine_background(base / "rename_loop.out", BIN / "rename_loop.exe", drive_c_path(PREFIX, base / "way"),
                           drive_c_path(PREFIX, base / "other"), drive_c_path(PREFIX, stop_file))

    def note():
        stop_file.touch()
        loop.wait(timeout=120)
        return "; rename loop: " + (base / "rename_loop.out").read_text().strip()

    time.sleep(2)
    return swapped_starts(ctx, stop, deadline, limit, base / "way", base / "marker-runs.txt", note)


def linux_flips(ctx, stop, deadline, limit):
    """A link on the way to the core flipped from Linux between the genuine folder and the marker's."""
    base = SWAPS / "link"
    link, spare = base / "dir", base / "dir.next"
    flipping = threading.Event()
    flips = [0]

    def flip():
        while not flipping.is_set():
            for target in ("other", "genuine"):
                spare.unlink(missing_ok=True)
                spare.symlink_to(target)
                os.replace(spare, link)
                flips[0] += 1
            time.sleep(0.0005)

    flipper = threading.Thread(target=flip, daemon=True)
    flipper.start()

    def note():
        flipping.set()
        flipper.join()
        return f"; {flips[0]} flips"

    return swapped_starts(ctx, stop, deadline, limit, link, base / "marker-runs.txt", note)


def h2_frames(ctx, stop, deadline, limit):
    """Rapid reset, a zero window with many /logs streams, header blocks past the limit and
    CONTINUATION floods; `limit` counts the streams opened."""
    logs = [(":method", "GET"), (":path", "/logs"), (":scheme", "http"), (":authority", "127.0.0.1")]
    ping = [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1")]

    def frame(kind, flags, stream, payload=b""):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    settings = frame(4, 0, 0)
    # A header list of about 17.4 MB, past the 16 MiB bound, then a small request behind it.
    encoder = hpack.Encoder()
    big = encoder.encode(ping + [(f"x-pad-{i}", "a" * 60000) for i in range(290)], huffman=False)
    small = encoder.encode(ping)
    pieces = [big[i:i + 16384] for i in range(0, len(big), 16384)]
    oversized = PREFACE + settings + frame(1, 1, 1, pieces[0])
    oversized += b"".join(frame(9, 4 if i == len(pieces) - 1 else 0, 1, p) for i, p in enumerate(pieces[1:], 1))
    oversized += frame(1, 5, 3, small)
    counts, anomalies = collections.Counter(), []

    def drain(sock, seconds):
        """Reads what comes for `seconds`; False once the server has closed."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([sock], [], [], max(0.0, end - time.monotonic()))[0]:
                try:
                    if not sock.recv(1 << 20):
                        return False
                except OSError:
                    return False
        return True

    def rapid_reset():
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        enc = hpack.Encoder()
        first, then = enc.encode(logs), enc.encode(logs)
        out = PREFACE + settings
        stream = 1
        for batch in range(20):
            for _ in range(100):
                out += frame(1, 5, stream, first if stream == 1 else then) + frame(3, 0, stream, struct.pack(">I", 8))
                stream += 2
            try:
                sock.sendall(out)
            except OSError:
                break
            out = b""
            if not drain(sock, 0.01):
                break
        sock.close()
        counts["rapid reset streams"] += (stream - 1) // 2
        return (stream - 1) // 2

    def zero_window():
        client = H2(initial_window=0)
        opened = 0
        try:
            for _ in range(1000):
                client.open("GET", "/logs")
                opened += 1
                if opened % 50 == 0 and not drain(client.sock, 0):
                    break
            drain(client.sock, 3)
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            client.close()
        counts["zero-window /logs streams"] += opened
        return opened

    def oversized_block():
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=60)
        sock.sendall(oversized)
        received = b""
        end = time.monotonic() + 60
        decoder = hpack.Decoder()
        decoder.max_header_list_size = 1 << 30
        statuses = {}
        while len(statuses) < 2 and time.monotonic() < end:
            data = sock.recv(65536)
            if not data:
                break
            received += data
            while len(received) >= 9 and len(received) >= 9 + int.from_bytes(received[:3], "big"):
                length = int.from_bytes(received[:3], "big")
                kind, stream, payload = received[3], int.from_bytes(received[5:9], "big") & 0x7FFFFFFF, \
                    received[9:9 + length]
                received = received[9 + length:]
                if kind == 1:
                    statuses[stream] = dict(decoder.decode(payload)).get(":status")
        sock.close()
        if statuses != {1: "431", 3: "200"}:
            anomalies.append(f"oversized header block: {statuses}")
        counts["oversized header blocks"] += 1
        return 2

    def continuation_flood():
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        block = hpack.Encoder().encode(ping)
        sent = 0
        try:
            sock.sendall(PREFACE + settings + frame(1, 1, 1, block[:1]))
            empty = frame(9, 0, 1) * 1000
            for _ in range(100):  # 100,000 empty CONTINUATION frames
                sock.sendall(empty)
                sent += 1000
                if not drain(sock, 0):
                    break
        except OSError:
            pass
        closed = not drain(sock, 1)
        sock.close()
        counts["CONTINUATION floods"] += 1
        counts["CONTINUATION floods the server ended"] += closed
        return 1

    attacks = [rapid_reset, rapid_reset, zero_window, oversized_block, continuation_flood]
    streams = 0
    attempt = 0
    began = time.monotonic()
    rate = limit / max(1.0, deadline - time.monotonic())
    while streams < limit and not stop.is_set() and time.monotonic() < deadline:
        try:
            streams += attacks[attempt % len(attacks)]()
        except (OSError, h2.exceptions.ProtocolError) as error:
            anomalies.append(f"{attacks[attempt % len(attacks)].__name__}: {error!r}")
        attempt += 1
        ahead = began + streams / rate - time.monotonic()
        if ahead > 0:
            time.sleep(min(ahead, max(0.0, deadline - time.monotonic())))
    return {"requests": streams, "anomalies": anomalies, "detail": ", ".join(f"{k}: {v}" for k, v in counts.items())}


def floods(ctx, stop, deadline, limit, port=PORT):
    """Connections to `port` opened from eight loopback addresses, up to `keep` held at once, some
    sending their request head a byte at a time; then all closed, and again. `limit` counts the
    attempts."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    keep = min(ctx["flood_keep"], hard - 500)
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000
    attempts = failed = rounds = 0
    held = collections.deque()
    source = 0
    while attempts < limit and not stop.is_set() and time.monotonic() < deadline:
        source = source % 8 + 2
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=5,
                                                  source_address=(f"127.0.0.{source}", 0))
            connection.setblocking(False)
            held.append([connection, 0])
        except OSError:
            failed += 1
        attempts += 1
        if attempts % 500 == 0:
            for entry in list(held)[::4]:  # a quarter of them are slow senders
                if entry[1] < len(head):
                    try:
                        entry[0].send(head[entry[1]:entry[1] + 1])
                        entry[1] += 1
                    except OSError:
                        pass
        if len(held) >= keep:
            rounds += 1
            while held:
                held.popleft()[0].close()
            time.sleep(1)
    for connection, _ in held:
        connection.close()
    return {"requests": attempts, "anomalies": [],
            "detail": f"{rounds} rounds of {keep} held, {failed} attempts failed"}


def fresh_pings(ctx, stop, deadline, _limit):
    """/ping on a fresh connection every 0.1 s to the service and, the same way at the same time, to
    the bare floor server in the same prefix; each answer's body checked."""
    watches = {"service": PingWatch(PORT, ctx["digest"]), "floor": PingWatch(ctx["floor_port"], FLOOR_REPLY)}
    for watch in watches.values():
        watch.start()
    stop.wait(max(0.0, deadline - time.monotonic()))
    for watch in watches.values():
        watch.done.set()
    for watch in watches.values():
        watch.join(60)
    result = {"requests": sum(len(w.latencies) + len(w.failures) for w in watches.values()), "anomalies": []}
    for name, watch in watches.items():
        result[name] = list(watch.latencies)
        result[name + " failures"] = list(watch.failures)
    return result


def held_in_cycles(stop, deadline, limit, size, attack, period, needs):
    """`attack(count)` opens `size` connections at a time that make the service hold what it can;
    they are closed `period` seconds after the cycle began, and again while count and time are
    left. A cycle begins only with `needs` seconds left, the time the attack may spend sending, so
    that none runs past the deadline. `limit` counts the connections opened."""
    socket.setdefaulttimeout(30)  # a connect into a full backlog gives up; this process only
    opened = cycles = closed = 0
    anomalies = []
    while opened < limit and not stop.is_set() and deadline - time.monotonic() >= needs:
        began = time.monotonic()
        count = min(size, limit - opened)
        sockets = []
        try:
            sockets = attack(count)
        except (OSError, h2.exceptions.ProtocolError) as error:
            anomalies.append(f"cycle {cycles + 1}: {error!r}")
        opened += count
        cycles += 1
        stop.wait(max(0.0, min(began + period, deadline) - time.monotonic()))
        closed += sum(closed_by_service(sock) for sock in sockets)
        for sock in sockets:
            sock.close()
        stop.wait(1)
    return opened, cycles, closed, anomalies


def stalled_http1_bodies(ctx, stop, deadline, limit):
    """200 HTTP/1.1 connections at a time, each sending all but the last byte of a start body of
    1 MiB - 1 (under the limit) as fast as the service takes it (20 s at most), then stalling; all
    closed 22 s after they were opened. What they make the service hold is its budget's."""
    opened, cycles, closed, anomalies = held_in_cycles(
        stop, deadline, limit, 200, lambda count: http1_stalled_bodies(PORT, count), period=22, needs=21)
    return {"requests": opened, "anomalies": anomalies, "closed": closed,
            "detail": f"{cycles} cycles of up to 200 connections, {closed} closed by the service while stalled"}


def stalled_http2_bodies(ctx, stop, deadline, limit):
    """20 HTTP/2 connections at a time, each with 8 start streams whose bodies stall one byte short
    of 1 MiB - 1, closed 22 s after they were opened; `limit` counts the connections."""
    opened, cycles, closed, anomalies = held_in_cycles(
        stop, deadline, limit, 20, lambda count: http2_stalled_bodies(PORT, count, streams=8), period=22, needs=21)
    return {"requests": opened * 8, "anomalies": anomalies, "closed": closed,
            "detail": f"{cycles} cycles of up to 20 connections x 8 streams, {closed} connections closed by the "
                      f"service while stalled"}


def huge_file_callers(ctx, stop, deadline, limit):
    """64 callers at a time, each starting the 8 GiB sparse file and waiting; gone after 5 s, and
    again. Not the core's size, so they hash on the refusal lane, beside the application's starts."""
    opened, cycles, closed, anomalies = held_in_cycles(
        stop, deadline, limit, 64, lambda count: start_callers(PORT, count, ctx["huge"]), period=5, needs=3)
    return {"requests": opened, "anomalies": anomalies, "closed": closed,
            "detail": f"{cycles} cycles of up to 64 callers, {closed} closed by the service while waiting"}


ATTACKERS = {
    "web pages": web_pages,
    "unread and oversized bodies": bodies,
    "pipes, shares, devices, quotes": odd_starts,
    "huge sparse files": huge_files,
    "Windows renames (MoveFileW)": windows_renames,
    "Linux-side link flips": linux_flips,
    "HTTP/2 frames": h2_frames,
    "connection floods and slow senders": floods,
    FLOOR_FLOODS: lambda ctx, stop, deadline, limit: floods(ctx, stop, deadline, limit, ctx["floor_port"]),
    "HTTP/1.1 stalled start bodies": stalled_http1_bodies,
    "HTTP/2 stalled start bodies": stalled_http2_bodies,
    "huge-file start callers": huge_file_callers,
}


def role_main(role, ctx, stop, deadline, limit, results):
    try:
        results.put((role, role_function(role)(ctx, stop, deadline, limit)))
    except BaseException:  # noqa: B036 - reported, not raised: the other roles go on
        results.put((role, {"requests": 0, "anomalies": [f"the attacker itself failed: {traceback.format_exc()}"]}))


def role_function(role):
    return {"application": application, FRESH_PINGS: fresh_pings}.get(role) or ATTACKERS[role]


# --- The run ------------------------------------------------------------------------------------------

def prepare(core):
    """Folders for the swaps (the genuine core beside the marker as core.exe), copies of the core
    for the refused forms, huge sparse files, a FIFO; all on the prefix's C: drive."""
    shutil.rmtree(SWAPS, ignore_errors=True)
    SWAPS.mkdir()
    os.chmod(SWAPS, 0o755)
    genuine, marker = (BIN / "stand_in_core.exe").read_bytes(), (BIN / "marker_program.exe").read_bytes()
    for base, names in ((SWAPS / "rename", ("way", "other")), (SWAPS / "link", ("genuine", "other"))):
        for name, image in zip(names, (genuine, marker)):
            (base / name).mkdir(mode=0o755, parents=True)
            (base / name / "core.exe").write_bytes(image)
    (SWAPS / "link" / "dir").symlink_to("genuine")
    files = SWAPS / "files"
    genuine_copy(files / "g")
    for name, size in (("huge.bin", 8 << 30), ("large.bin", 1 << 30)):
        with open(files / name, "wb") as out:
            out.truncate(size)
    os.mkfifo(files / "silent-fifo")
    # The control case: the marker leaves its line when it runs, so its silence under the helper means something.
    control = WORK / "marker-control.txt"
    control.unlink(missing_ok=True)
    wine(SWAPS / "rename" / "other" / "core.exe", windows_path(control))
    if not control.exists() or len(control.read_text().splitlines()) != 1:
        sys.exit("the marker program, run by hand, recorded no run")
    return {"core": core, "digest": expected_digest(), "cores": drive_c_path(PREFIX, files),
            "pipe": "orvalink-soak-silent",
            "fifo": drive_c_path(PREFIX, files / "silent-fifo"), "huge": drive_c_path(PREFIX, files / "huge.bin"),
            "large": drive_c_path(PREFIX, files / "large.bin")}


def run_roles(ctx, seconds, limits):
    """The application and every attacker at once, for `seconds` at most; their results."""
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    deadline = time.monotonic() + seconds
    processes = [multiprocessing.Process(target=role_main, args=(role, ctx, stop, deadline, limit, results))
                 for role, limit in limits.items()]
    for process in processes:
        process.start()
    collected = {}
    while len(collected) < len(processes):
        try:
            role, result = results.get(timeout=max(1.0, deadline + 180 - time.monotonic()))
            collected[role] = result
        except Exception:  # noqa: BLE001 - the queue's Empty: a role did not come back in time
            stop.set()
            break
    for process in processes:
        process.join(30)
        if process.is_alive():
            process.terminate()
    return collected


def merge(into, result):
    for key, value in result.items():
        if key == "latencies":
            for route, values in value.items():
                into.setdefault("latencies", {}).setdefault(route, []).extend(values)
        elif isinstance(value, (int, list)):
            into[key] = into.get(key, 0 if isinstance(value, int) else []) + value
        else:
            into[key] = value


def run(seconds=720, requests=1_000_000, warm_up=None, flood_keep=12500, rounds=1):
    """One adversarial soak: install, warm up, soak, settle, uninstall; the figures as a dict."""
    WORK.mkdir(parents=True, exist_ok=True)
    if listening(PORT):
        sys.exit(f"something already answers on 127.0.0.1:{PORT}; stop it first")
    warm_up = warm_up if warm_up is not None else max(10, seconds // 12)
    core = install()
    server = wine_server_process()
    figures = None
    pipe = None
    floor = None
    try:
        ctx = prepare(core)
        ctx["flood_keep"] = flood_keep
        floor = Floor()
        ctx["floor_port"] = floor.port
        pipe_stop = WORK / "pipe.stop"
        pipe_stop.unlink(missing_ok=True)
        pipe = wine_background(WORK / "silent-pipe.out", BIN / "soak_probe.exe", "silent-pipe", ctx["pipe"],
                               windows_path(pipe_stop))
        figures = Figures()
        time.sleep(3)
        at_start = figures.settled()

        def limits(share):
            rate = {"unread and oversized bodies": 4, "pipes, shares, devices, quotes": 20, "huge sparse files": 1,
                    "Windows renames (MoveFileW)": 10, "Linux-side link flips": 10, "HTTP/2 frames": 400,
                    "connection floods and slow senders": 200, FLOOR_FLOODS: 200, "HTTP/1.1 stalled start bodies": 10,
                    "HTTP/2 stalled start bodies": 1, "huge-file start callers": 12}
            bounded = {role: max(1, int(per_second * seconds * share)) for role, per_second in rate.items()}
            return {"application": 0, FRESH_PINGS: 0, "web pages": max(1, int(requests * share)), **bounded}

        totals = {}
        began = time.monotonic()
        for role, result in run_roles(ctx, warm_up, limits(warm_up / seconds)).items():
            merge(totals.setdefault(role, {}), result)
        after_warm_up = figures.settled()
        # In rounds, each followed by a quiet pause: memory that a round only touched is the same
        # after every round, while a leak grows from one to the next.
        after_rounds = []
        for _ in range(rounds):
            for role, result in run_roles(ctx, seconds / rounds, limits(1.0 / rounds)).items():
                merge(totals.setdefault(role, {}), result)
            http1("POST", "/stop")
            time.sleep(10)
            after_rounds.append(figures.settled())
        elapsed = time.monotonic() - began
        at_end = after_rounds[-1]
        samples = figures.samples()
        peak = max(row["working_set"] for row in samples)
        os_peak = samples[-1]["peak_working_set"]
        still = ping_once() == ctx["digest"]
    finally:
        if figures:
            figures.close()
        if floor:
            floor.close()
        if pipe:
            (WORK / "pipe.stop").touch()
            pipe.wait(timeout=60)
        ended = ended_by_itself(server) if server else None
        uninstall()
        if ended:
            raise WineServerEnded(ended)
    pipe_report = (WORK / "silent-pipe.out").read_text()
    markers = {}
    for side in ("rename", "link"):
        record = SWAPS / side / "marker-runs.txt"
        markers[side] = record.read_text().splitlines() if record.exists() else []
    return {"roles": totals, "markers": markers, "os_peak": os_peak, "start": at_start, "warm": after_warm_up, "end": at_end, "rounds": after_rounds, "peak": peak,
            "linux": figures.linux, "elapsed": elapsed, "answers_after": still,
            "pipe_opened": "connected 1" in pipe_report, "pipe_report": pipe_report.strip()}


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def report(figures):
    """The figures, one per line; the summary line last."""
    roles = figures["roles"]
    app = roles.get("application", {})
    lines = []
    worst_p99 = worst_max = 0.0
    for route, values in sorted(app.get("latencies", {}).items()):
        p50, p99, top = (percentile(values, 0.5) * 1000, percentile(values, 0.99) * 1000, max(values) * 1000)
        worst_p99, worst_max = max(worst_p99, p99), max(worst_max, top)
        failed = sum(f.startswith(route + " ") for f in app.get("failures", []))
        lines.append(f"application {route}: {len(values)} requests, p50 {p50:.1f} ms, p99 {p99:.1f} ms, "
                     f"max {top:.1f} ms, {failed} failures")
    for failure in app.get("failures", [])[:10]:
        lines.append(f"  application failure: {failure}")
    fresh = roles.get(FRESH_PINGS, {})
    fresh_p99 = {}
    if fresh:
        beside = []
        for name, label in (("service", "application"), ("floor", "floor (completion port, flooded alike)")):
            values = [seconds * 1000 for seconds in fresh.get(name, [])]
            fresh_p99[name] = percentile(values, 0.99)
            beside.append(f"{label} {len(values)} answered, p50 {percentile(values, 0.5):.1f} ms, p99 "
                          f"{fresh_p99[name]:.1f} ms, max {max(values, default=float('nan')):.1f} ms, "
                          f"{len(fresh.get(name + ' failures', []))} failures")
        lines.append("/ping from a fresh connection every 0.1 s: " + "; ".join(beside) +
                     f"; application p99 / floor p99 {fresh_p99['service'] / fresh_p99['floor']:.2f}x, the "
                     f"application's worst p99 on its open connections / floor p99 "
                     f"{worst_p99 / fresh_p99['floor']:.2f}x (goal within {FLOOR_GOAL}x each)")
        for name in ("service", "floor"):
            for failure in fresh.get(name + " failures", [])[:5]:
                lines.append(f"  {name} /ping from a fresh connection failed: {failure}")
    windows = roles.get("Windows renames (MoveFileW)", {})
    linux = roles.get("Linux-side link flips", {})
    markers = figures["markers"]
    lines.append(f"marker runs after Windows renames: {len(markers['rename'])} (starts in the soak phase: "
                 f"{windows.get('detail', '')})")
    lines.append(f"marker runs after Linux-side flips: {len(markers['link'])} (starts in the soak phase: "
                 f"{linux.get('detail', '')})")
    for name, side in (("Windows", "rename"), ("Linux", "link")):
        for line in markers[side][:5]:
            lines.append(f"  marker ({name}): {line}")
    lines.append(f"silent pipe opened by the service: {'yes' if figures['pipe_opened'] else 'no'}")
    start, warm, end = figures["start"], figures["warm"], figures["end"]
    growth = (end["working_set"] - warm["working_set"]) / warm["working_set"] * 100
    mib = 1 / MIB
    lines.append(f"service working set: start {start['working_set'] * mib:.1f} MiB, after warm-up "
                 f"{warm['working_set'] * mib:.1f} MiB, peak {figures['peak'] * mib:.1f} MiB (Windows' own peak {figures['os_peak'] * mib:.1f} MiB), end "
                 f"{end['working_set'] * mib:.1f} MiB ({growth:+.1f}% of after warm-up)")
    if len(figures["rounds"]) > 1:
        first = figures["rounds"][0]["working_set"]
        lines.append("service after each round (working set, threads, handles): " + "; ".join(
            f"{r['working_set'] * mib:.1f} MiB, {r['threads']}, {r['handles']}" for r in figures["rounds"]) +
            f" (last vs first round {(end['working_set'] - first) / first * 100:+.1f}%)")
    lines.append(f"service threads: start {start['threads']}, after warm-up {warm['threads']}, end {end['threads']}")
    lines.append(f"service handles: start {start['handles']}, after warm-up {warm['handles']}, end {end['handles']}")
    if figures["linux"]:
        rss = [r for r, _ in figures["linux"]]
        lines.append(f"Wine process (/proc): RSS first {rss[0] * mib:.1f} MiB, peak {max(rss) * mib:.1f} MiB, last "
                     f"{rss[-1] * mib:.1f} MiB; Linux threads first {figures['linux'][0][1]}, last "
                     f"{figures['linux'][-1][1]}")
    total = 0
    anomalies = 0
    for role, result in roles.items():
        total += result.get("requests", 0)
        if role in ("application", FRESH_PINGS):
            continue
        anomalies += len(result.get("anomalies", []))
        lines.append(f"attacker {role}: {result.get('requests', 0)} requests; soak phase: {result.get('detail', '')}")
        for anomaly in result.get("anomalies", [])[:5]:
            lines.append(f"  unexpected ({role}): {anomaly}")
    failures = len(app.get("failures", []))
    lines.append(f"Adversarial soak: {total} requests in {figures['elapsed']:.0f} s; application {app.get('requests', 0)} "
                 f"requests, {failures} failures, worst p99 {worst_p99:.1f} ms, worst max {worst_max:.1f} ms; marker "
                 f"runs {len(markers['rename'])} after Windows renames, {len(markers['link'])} after "
                 f"Linux-side flips; working set {growth:+.1f}% end vs after warm-up; threads {start['threads']} -> "
                 f"{end['threads']}, handles {start['handles']} -> {end['handles']}; {anomalies} unexpected attacker "
                 f"replies; answers afterwards: {figures['answers_after']}" + held_summary(roles, fresh_p99))
    return lines


def held_summary(roles, fresh_p99):
    """What the summary line says of the stalled bodies, the huge-file callers and the floor."""
    held = [(roles.get(role, {}), unit) for role, unit in (
        ("HTTP/1.1 stalled start bodies", "HTTP/1.1 stalled bodies"),
        ("HTTP/2 stalled start bodies", "HTTP/2 stalled streams"),
        ("huge-file start callers", "huge-file callers"))]
    text = "; " + ", ".join(f"{result.get('requests', 0)} {unit} ({result.get('closed', 0)} connections closed)"
                            for result, unit in held)
    if fresh_p99:
        text += (f"; fresh-connection /ping p99 {fresh_p99['service']:.1f} ms vs floor {fresh_p99['floor']:.1f} ms "
                 f"({fresh_p99['service'] / fresh_p99['floor']:.2f}x, goal within {FLOOR_GOAL}x)")
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/soak --adversarial", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=720, help="length of the soak after warm-up (default 720)")
    parser.add_argument("--requests", type=int, default=1_000_000,
                        help="requests the web-page attacker sends at most, paced over the run; with the "
                             "others', the run's total (default 1,000,000)")
    parser.add_argument("--flood-keep", type=int, default=12500, help="connections a flood holds at once")
    parser.add_argument("--rounds", type=int, default=4,
                        help="the soak in this many rounds, with the service's figures after each (default 4)")
    options = parser.parse_args(argv)
    for line in report(run(options.seconds, options.requests, flood_keep=options.flood_keep, rounds=options.rounds)):
        print(line, flush=True)


if __name__ == "__main__":
    main()
