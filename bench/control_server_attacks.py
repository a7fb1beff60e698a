"""The control server under attack, beside another build of it: /ping's latency from a separate
client during a flood of idle connections and during slow senders, and the CPU that HTTP/2
header blocks past the list limit cost; the growth of its peak working set and /ping's latency
while callers stall in start bodies (1,000 HTTP/1.1 connections; 200 HTTP/2 connections of 8
streams each; 11,500 HTTP/1.1 heads of 15 KB left unfinished; 200 HTTP/2 header blocks left unfinished that decode to 13 MB each; 6,000 HTTP/2
connections each answered once and keeping a start queued, beside the application's own HTTP/2
connection), while 64 or 1,000 callers start a huge sparse file, and while 24 HTTP/2
connections each keep 8 starts of files of the genuine core's size on the start lane, and while
40 HTTP/2 connections each ask 8 times to start the genuine core and 8 times to stop it, and
while 100 or 1,000 HTTP/1.1 connections each start the genuine core again as soon as answered
(with the server's threads beyond its idle count), with the time a start and a stop of the
genuine core (each build its own) take meanwhile, and while 11,000 connections stay open beside
1,500 HTTP/1.1 readers of a log that a core writes without end, reading none of it, and 20 that
read it at 2 MB/s; and what a reply that outgrows its
socket costs, in system calls and Wine server requests per GET /logs of a full log (6.4 MB, each
build's own core beside it) from one caller and from 8. Rounds alternate between the builds.

    control_server_attacks.py BUILD_DIR [--other NAME=SERVE_CONTROL_EXE] [--rounds N] [--attempts N]
                              [--only ROW]...
    ROW: idle, slow, hpack, stalled-http1, stalled-http2, unfinished-heads, header-bombs, queued-starts, huge-64,
         huge-1000, look-alikes, core-slot, starters-100, starters-1000, changing-log, logs

Each build's serve_control.exe runs in a Wine prefix of the benchmark's own, one at a time.
Prints one figure per line."""
import argparse
import collections
import json
import pathlib
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "control_server")]
from orvalink_testing import (WINE_RUN, drive_c_path, free_port, genuine_copy, listening, trusted_folder,  # noqa: E402
                              wait_until, windows_path)
from attacks import (JSON, MIB, GenuineStarters, Http2PingWatch, PingWatch, ask_report,  # noqa: E402
                     flood_beside_slow_log_readers,
                     http1_stalled_bodies, http1_unfinished_heads, http2_answered_then_starting, http2_indexed_header_bombs,
                     http2_stalled_bodies, http2_start_callers, http2_start_stop_callers, look_alikes,
                     start_callers, timed_genuine_start, wine_threads)
from http1_client import Connection, request  # noqa: E402
import round_trips  # noqa: E402

PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
SLOW_HEAD = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000


class Server:
    def __init__(self, prefix, exe, report=False):
        """With `report`, the server appends its working set and held bytes to a file on each
        report() (serve_control's --report-to)."""
        self.port = free_port()
        self.exe = pathlib.Path(exe)
        self.prefix = prefix
        self.log = open(prefix.parent / f"attacks-{self.port}.log", "wb")
        self.report_file = prefix.parent / f"attacks-{self.port}.report"
        self.report_file.unlink(missing_ok=True)
        self.reports = 0
        options = ["--report-to", windows_path(self.report_file)] if report else []
        self.process = subprocess.Popen([str(WINE_RUN), str(prefix), str(exe), str(self.port), *options],
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=self.log)
        if not wait_until(lambda: listening(self.port), timeout=120):
            raise SystemExit(f"{exe} never listened")
        self.pid = next(int(p.name) for p in pathlib.Path("/proc").iterdir() if p.name.isdigit() and
                        _cmdline(p).startswith(str(exe)) and f" {self.port}" in _cmdline(p))

    def cpu_seconds(self):
        fields = (pathlib.Path("/proc") / str(self.pid) / "stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / 100.0

    def report(self, timeout=30):
        """The server's figures (peak_working_set, working_set, held_bytes, ...) as a dict."""
        self.reports += 1
        figures = ask_report(self.process, self.report_file, self.reports, timeout)
        if figures is None:
            raise SystemExit(f"serve_control on port {self.port} wrote no report")
        return figures

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.log.close()
        self.report_file.unlink(missing_ok=True)


def _cmdline(proc):
    try:
        return (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def ping_once(port):
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(PING)
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise OSError("not answered 200")
    return (time.perf_counter() - started) * 1000


def flood(port, attempts, slow):
    """Connection attempts from eight loopback addresses, the newest kept open (as many as our
    descriptors allow); slow ones send their head a byte at a time. /ping is timed meanwhile."""
    keep = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 2000
    held = collections.deque()
    latencies, failures, done = [], [0], threading.Event()

    def pinger():
        while not done.is_set():
            try:
                latencies.append(ping_once(port))
            except OSError:
                failures[0] += 1
            time.sleep(0.02)

    watcher = threading.Thread(target=pinger, daemon=True)
    watcher.start()
    started = time.monotonic()
    for attempt in range(attempts):
        try:
            held.append([socket.create_connection(("127.0.0.1", port), timeout=5,
                                                  source_address=(f"127.0.0.{attempt % 8 + 2}", 0)), 0])
        except OSError:
            pass
        while len(held) > keep:
            held.popleft()[0].close()
        if slow and attempt % 500 == 499:
            for entry in held:
                if entry[1] < len(SLOW_HEAD):
                    try:
                        entry[0].setblocking(False)
                        entry[0].send(SLOW_HEAD[entry[1]:entry[1] + 1])
                        entry[1] += 1
                    except OSError:
                        pass
    seconds = time.monotonic() - started
    time.sleep(1)
    done.set()
    watcher.join(30)
    for entry in held:
        entry[0].close()
    return latencies, failures[0], seconds


def hpack_cpu(server, blocks, block_size=1 << 20):
    """CPU seconds the server spends on `blocks` header blocks of `block_size` bytes, each a
    4,000-byte field followed by one-byte references to it."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=120)
    frame = lambda kind, flags, stream, payload: struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b""))
    value = b"v" * 4000
    literal = b"\x40\x01x" + b"\x7f" + _hpack_int(len(value) - 127) + value
    before = server.cpu_seconds()
    for i in range(blocks):
        stream = 2 * i + 1
        head = b"\x82\x84\x86\x41\x09127.0.0.1"  # GET, /, http, :authority
        block = head + (literal if i == 0 else b"") + b"\xbe" * block_size
        frames = [block[at:at + 16384] for at in range(0, len(block), 16384)]
        out = bytearray()
        for n, payload in enumerate(frames):
            flags = (0x4 if n == len(frames) - 1 else 0) | (0x1 if n == 0 else 0)
            out += frame(1 if n == 0 else 9, flags, stream, payload)
        sock.sendall(out)
    # The server has done its work once it answers a ping after the blocks.
    sock.sendall(frame(6, 0, 0, b"12345678"))
    seen = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        seen += chunk
        if _has_ping_ack(seen):
            break
    sock.close()
    return server.cpu_seconds() - before


def _hpack_int(n):
    out = bytearray()
    while n >= 128:
        out.append(n % 128 + 128)
        n //= 128
    out.append(n)
    return bytes(out)


def _has_ping_ack(data):
    at = 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        if data[at + 3] == 6 and data[at + 4] & 1:
            return True
        at += 9 + length
    return False


def watched(watch):
    """What a PingWatch saw, not judged: its latencies in ms and its failures."""
    watch.done.set()
    watch.join(60)
    return [seconds * 1000 for seconds in watch.latencies], list(watch.failures)


def digest_of(port):
    """The digest a build answers /ping with: builds of other trees may expect another core."""
    return Connection(port, timeout=30).send(request("GET", "/ping")).read_response().body.decode()


def stalled_bodies(server, attack, count, watch=PingWatch):
    """The server's peak working set growth, its held bytes and /ping (by default on a fresh
    connection every 0.1 s) while `count` callers stall in start bodies."""
    watch = watch(server.port, digest_of(server.port))
    before = server.report()
    watch.start()
    sockets = []
    try:
        sockets = attack(server.port, count)
        time.sleep(3)  # what the stalled callers hold has settled
        during = server.report()
    finally:
        latencies, failures = watched(watch)
        for sock in sockets:
            sock.close()
    return {"growth": during["peak_working_set"] - before["peak_working_set"], "held": during.get("held_bytes"),
            "latencies": latencies, "failures": failures}


def queued_starts(server, huge):
    """As stalled_bodies, on the application's own HTTP/2 connection (a ping every second), while
    3,500 HTTP/2 connections each get a ping answered and keep a start of `huge` queued, and then
    2,500 more do, past the overfull mark."""
    def attack(port, count):
        first = http2_answered_then_starting(port, 3500, huge)
        time.sleep(2.5)
        return first + http2_answered_then_starting(port, count - 3500, huge)
    return stalled_bodies(server, attack, 6000, Http2PingWatch)


def huge_starts(server, callers, huge, core):
    """As stalled_bodies, while `callers` connections each start the huge sparse file `huge`; and the
    time a start of the genuine core, then its stop, take behind them."""
    return starts_behind(server, lambda: start_callers(server.port, callers, huge), 2, core)


def look_alike_starts(server, paths, core):
    """As huge_starts, while HTTP/2 connections each keep 8 starts of `paths` (files of the genuine
    core's size, none the core) on the start lane."""
    return starts_behind(server, lambda: http2_start_callers(server.port, paths, 8), 0.2, core)


def starts_behind(server, attack, settle, core):
    """As stalled_bodies, while `attack` keeps the lanes busy; and the time a start of the genuine
    core, then its stop, take once its starts have had `settle` seconds to reach their lanes."""
    watch = PingWatch(server.port, digest_of(server.port))
    before = server.report()
    watch.start()
    others = []
    try:
        others = attack()
        time.sleep(settle)
        reply, started, stopped = timed_genuine_start(server.port, core, timeout=120)
        during = server.report()
    finally:
        latencies, failures = watched(watch)
        for sock in others:
            sock.close()
    outcome = "" if (reply.status, reply.body) == (200, b"") else f"{reply.status} {reply.body[:80]!r}"
    return {"growth": during["peak_working_set"] - before["peak_working_set"], "held": during.get("held_bytes"),
            "latencies": latencies, "failures": failures, "start": started, "stop": stopped, "outcome": outcome}


def genuine_starters(server, count, core):
    """As starts_behind, while `count` HTTP/1.1 connections each start the genuine core again as soon
    as their last start is answered (each with an argument of its own), once each has been answered
    (or a minute has passed); with the server's threads beyond its idle count."""
    idle = wine_threads(server.port)
    watch = PingWatch(server.port, digest_of(server.port))
    before = server.report()
    watch.start()
    starters = GenuineStarters(server.port, core, count, "HTTP/1.1", f"bench starter on {server.port}")
    starters.start()
    try:
        wait_until(lambda: starters.callers_answered == count, timeout=60)
        threads = wine_threads(server.port)
        reply, started, stopped = timed_genuine_start(server.port, core, timeout=120)
        threads = max(threads, wine_threads(server.port))
        during = server.report()
    finally:
        latencies, failures = watched(watch)
        starters.stop()
    outcome = "" if (reply.status, reply.body) == (200, b"") else f"{reply.status} {reply.body[:80]!r}"
    return {"growth": during["peak_working_set"] - before["peak_working_set"], "held": during.get("held_bytes"),
            "latencies": latencies, "failures": failures, "start": started, "stop": stopped, "outcome": outcome,
            "threads": threads - idle}


# The rows on what callers make the server hold: --only name, label, the stalled callers, and how
# it is measured. The growth's bound: the budget, and the fixed overhead beside it (docs/bounds.md).
BUDGET = 64 * MIB
FIXED_OVERHEAD = 32 * MIB
HELD_ROWS = {
    "stalled-http1": ("HTTP/1.1 1000 stalled start bodies", 1000,
                      lambda server, ctx: stalled_bodies(server, http1_stalled_bodies, 1000)),
    "stalled-http2": ("HTTP/2 200x8 stalled start bodies", 200,
                      lambda server, ctx: stalled_bodies(server, http2_stalled_bodies, 200)),
    "unfinished-heads": ("HTTP/1.1 11500 unfinished 15 KB heads", 11500,
                         lambda server, ctx: stalled_bodies(server, http1_unfinished_heads, 11500)),
    "header-bombs": ("HTTP/2 200 header blocks of 13 MB decoded", 200,
                     lambda server, ctx: stalled_bodies(server, http2_indexed_header_bombs, 200, Http2PingWatch)),
    "queued-starts": ("HTTP/2 6000 answered, a start queued", 6000,
                      lambda server, ctx: queued_starts(server, ctx["huge"])),
    "huge-64": ("64 callers starting a huge file", 64,
                lambda server, ctx: huge_starts(server, 64, ctx["huge"], ctx["core"])),
    "huge-1000": ("1000 callers starting a huge file", 1000,
                  lambda server, ctx: huge_starts(server, 1000, ctx["huge"], ctx["core"])),
    "look-alikes": ("24x8 starts of core-sized files", 24,
                    lambda server, ctx: look_alike_starts(server, ctx["look-alikes"], ctx["core"])),
    "core-slot": ("40x16 starts and stops of the core", 40,
                  lambda server, ctx: starts_behind(
                      server, lambda: http2_start_stop_callers(server.port, ctx["core"], 40), 0.5, ctx["core"])),
    "starters-100": ("100 callers starting the core at once", 100,
                     lambda server, ctx: genuine_starters(server, 100, ctx["core"])),
    "starters-1000": ("1000 callers starting the core at once", 1000,
                      lambda server, ctx: genuine_starters(server, 1000, ctx["core"])),
    "changing-log": ("11000 beside 1500 readers of a changing log", 12500,
                     lambda server, ctx: stalled_bodies(server, lambda port, count: flood_beside_slow_log_readers(
                         port, ctx["core"], 11000, 1500), 12500)),
}


# A full log, left unchanged while it is read: 100 lines of 64,000 bytes.
FULL_LOG = "script:" + "wide=64000;" * 100 + "forever"
LOG_REQUESTS = 80


def logs_round_trips(server):
    """System calls and Wine server requests per GET /logs of a full log over HTTP/1.1, from one
    caller and from 8 (round_trips.py), the log written by the core beside the server's program."""
    # A copy where the helper trusts the way to it, wherever the build lies.
    folder = trusted_folder(server.prefix)
    core = drive_c_path(server.prefix, genuine_copy(folder, source=server.exe.parent / "stand_in_core.exe"))
    start = json.dumps({"path": core, "arg": FULL_LOG}).encode()
    reply = Connection(server.port, timeout=60).send(request("POST", "/start", JSON, start)).read_response()
    if (reply.status, reply.body) != (200, b""):
        raise SystemExit(f"{server.exe}: the core beside it did not start: {reply.status} {reply.body[:80]!r}")
    try:
        logs = lambda: Connection(server.port, timeout=60).send(request("GET", "/logs")).read_response().body  # noqa
        if not wait_until(lambda: len(logs()) >= 6_400_000, timeout=60):
            raise SystemExit(f"{server.exe}: the core's lines never filled the log")
        return {callers: round_trips.count(server.exe.name, server.port, LOG_REQUESTS, callers, False, "/logs",
                                           warm_up=8)[:2]
                for callers in (1, 8)}
    finally:
        Connection(server.port, timeout=60).send(request("POST", "/stop")).read_response()
        shutil.rmtree(folder, ignore_errors=True)


def print_held_row(name, label, connections, runs):
    latencies = [value for run in runs for value in run["latencies"]]
    failures = [failure for run in runs for failure in run["failures"]]
    growth = statistics.median(run["growth"] for run in runs) / MIB
    held = [run["held"] for run in runs if run["held"] is not None]
    held_text = f"held {max(held) / MIB:6.1f} MiB" if held else "held    n/a    "
    bound = (BUDGET + FIXED_OVERHEAD) / MIB
    print(f"  {name:12} {label:36} peak working set {growth:+7.1f} MiB (bound {bound:.0f})"
          f"  {held_text}  /ping p50 {percentile(latencies, 0.5):8.2f} ms  p99 {percentile(latencies, 0.99):8.2f} ms"
          f"  max {max(latencies, default=float('nan')):8.2f} ms  failures {len(failures)}  ({len(latencies)} answered)"
          f"  (goal p99 < 100 ms)")
    for failure in failures[:3]:
        print(f"  {'':12}   /ping failure: {failure}")
    if "start" in runs[0]:
        outcomes = [run["outcome"] for run in runs if run["outcome"]]
        starts, stops = [run["start"] for run in runs], [run["stop"] for run in runs]
        print(f"  {name:12} {label:36} genuine core start {statistics.median(starts):.2f} s (worst {max(starts):.2f} s),"
              f" stop {statistics.median(stops):.2f} s (worst {max(stops):.2f} s)  (goal start < 5 s, stop < 1 s)"
              + (f"  not started: {outcomes[0]}" if outcomes else ""))
    if "threads" in runs[0]:
        print(f"  {name:12} {label:36} threads beyond idle {max(run['threads'] for run in runs)} (bound 16)")


def percentile(values, p):
    return sorted(values)[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def wanted(args, row):
    return not args.only or row in args.only


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--other", action="append", default=[], help="NAME=path of another serve_control.exe")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--attempts", type=int, default=20000)
    parser.add_argument("--hpack-blocks", type=int, default=6)
    parser.add_argument("--only", action="append", choices=["idle", "slow", "hpack", *HELD_ROWS, "logs"],
                        help="this attack only; may be given more than once")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    builds = [("this build", pathlib.Path(args.build) / "bin" / "serve_control.exe")]
    builds += [tuple(o.split("=", 1)) for o in args.other]
    prefix = pathlib.Path(args.build) / "attacks-prefix"
    results = collections.defaultdict(lambda: collections.defaultdict(list))
    huge = pathlib.Path(args.build) / "attacks-huge.bin"
    if any(wanted(args, row) for row in HELD_ROWS if row.startswith("huge-") or row == "queued-starts"):
        with open(huge, "wb") as out:
            out.truncate(4 << 30)  # sparse: no disk space, all of it to hash, and not the core's size
    prefix.mkdir(exist_ok=True)
    # Each build starts the core beside it: builds of other trees may expect another one.
    ctx = {"huge": windows_path(huge.resolve()),
           "cores": {name: drive_c_path(prefix, genuine_copy(trusted_folder(prefix),
                                                             source=pathlib.Path(exe).parent / "stand_in_core.exe"))
                     for name, exe in builds}}
    folder = pathlib.Path(args.build) / "attacks-look-alikes"
    if wanted(args, "look-alikes"):
        folder.mkdir(exist_ok=True)
        paths = look_alikes(folder, pathlib.Path(args.build) / "bin" / "stand_in_core.exe", 24 * 8)
        ctx["look-alikes"] = [windows_path(path.resolve()) for path in paths]
    try:
        run_rounds(args, builds, prefix, results, ctx)
    finally:
        huge.unlink(missing_ok=True)
        shutil.rmtree(folder, ignore_errors=True)
    print_results(args, builds, results)


def run_rounds(args, builds, prefix, results, ctx):
    for round_ in range(args.rounds):
        order = builds if round_ % 2 == 0 else builds[::-1]
        for name, exe in order:
            for slow in (False, True):
                if not wanted(args, "slow" if slow else "idle"):
                    continue
                server = Server(prefix, exe)
                try:
                    latencies, failures, seconds = flood(server.port, args.attempts, slow)
                finally:
                    server.stop()
                kind = "slow senders" if slow else "idle flood"
                results[name][kind + " latencies"] += latencies
                results[name][kind + " failures"].append(failures)
                results[name][kind + " seconds"].append(seconds)
            if wanted(args, "hpack"):
                server = Server(prefix, exe)
                try:
                    results[name]["hpack"].append(hpack_cpu(server, args.hpack_blocks) / args.hpack_blocks)
                finally:
                    server.stop()
            for row, (_, _, measure) in HELD_ROWS.items():
                if not wanted(args, row):
                    continue
                server = Server(prefix, exe, report=True)
                try:
                    results[name][row].append(measure(server, {**ctx, "core": ctx["cores"][name]}))
                finally:
                    server.stop()
            if wanted(args, "logs"):
                server = Server(prefix, exe)
                try:
                    results[name]["logs"].append(logs_round_trips(server))
                finally:
                    server.stop()


def print_results(args, builds, results):
    print(f"Control server under attack: {args.attempts} connection attempts per flood, "
          f"{args.rounds} alternating rounds, /ping on a fresh connection every 20 ms (every 0.1 s beside "
          f"callers that stall or hash; peak working set growth against the budget's bound in MiB)")
    for name, _ in builds:
        figures = results[name]
        for kind in ("idle flood", "slow senders"):
            lat = figures[kind + " latencies"]
            if not lat:
                continue
            print(f"  {name:12} {kind:13} /ping p50 {percentile(lat, 0.5):8.2f} ms  p99 {percentile(lat, 0.99):8.2f} ms"
                  f"  max {max(lat, default=float('nan')):8.2f} ms  failures {sum(figures[kind + ' failures'])}"
                  f"  ({len(lat)} answered, flood {statistics.median(figures[kind + ' seconds']):.0f} s)"
                  f"  (goal p99 < 100 ms)")
        if figures["hpack"]:
            print(f"  {name:12} HPACK past the header list limit: {statistics.median(figures['hpack']):.3f} "
                  f"s of CPU per MB of header block")
        for row, (label, connections, _) in HELD_ROWS.items():
            if figures[row]:
                print_held_row(name, label, connections, figures[row])
        if figures["logs"]:
            median = lambda callers, figure: statistics.median(run[callers][figure] for run in figures["logs"])  # noqa
            counts = "  ".join(f"{callers} caller{'s' if callers > 1 else ''} {median(callers, 0):6.0f} / "
                               f"{median(callers, 1):5.0f}" for callers in (1, 8))
            print(f"  {name:12} GET /logs of a full log, system calls / Wine server requests per request: {counts}")


if __name__ == "__main__":
    main()
