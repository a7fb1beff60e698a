"""The control server under attack, beside another build of it: /ping's latency from a separate
client during a flood of idle connections and during slow senders, and the CPU that HTTP/2
header blocks past the list limit cost. Rounds alternate between the builds.

    control_server_attacks.py BUILD_DIR [--other NAME=SERVE_CONTROL_EXE] [--rounds N] [--attempts N]

Each build's serve_control.exe runs in a Wine prefix of the benchmark's own, one at a time.
Prints one figure per line."""
import argparse
import collections
import pathlib
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from orvalink_testing import WINE_RUN, free_port, listening, wait_until  # noqa: E402

PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
SLOW_HEAD = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000


class Server:
    def __init__(self, prefix, exe):
        self.port = free_port()
        self.log = open(prefix.parent / f"attacks-{self.port}.log", "wb")
        self.process = subprocess.Popen([str(WINE_RUN), str(prefix), str(exe), str(self.port)],
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=self.log)
        if not wait_until(lambda: listening(self.port), timeout=120):
            raise SystemExit(f"{exe} never listened")
        self.pid = next(int(p.name) for p in pathlib.Path("/proc").iterdir() if p.name.isdigit() and
                        _cmdline(p).startswith(str(exe)) and f" {self.port}" in _cmdline(p))

    def cpu_seconds(self):
        fields = (pathlib.Path("/proc") / str(self.pid) / "stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / 100.0

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.log.close()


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


def percentile(values, p):
    return sorted(values)[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--other", action="append", default=[], help="NAME=path of another serve_control.exe")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--attempts", type=int, default=20000)
    parser.add_argument("--hpack-blocks", type=int, default=6)
    parser.add_argument("--only", choices=["idle", "slow", "hpack"], help="one attack only")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    builds = [("this build", pathlib.Path(args.build) / "bin" / "serve_control.exe")]
    builds += [tuple(o.split("=", 1)) for o in args.other]
    prefix = pathlib.Path(args.build) / "attacks-prefix"
    results = collections.defaultdict(lambda: collections.defaultdict(list))
    for round_ in range(args.rounds):
        order = builds if round_ % 2 == 0 else builds[::-1]
        for name, exe in order:
            for slow in (False, True):
                if args.only and args.only != ("slow" if slow else "idle"):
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
            if args.only and args.only != "hpack":
                continue
            server = Server(prefix, exe)
            try:
                results[name]["hpack"].append(hpack_cpu(server, args.hpack_blocks) / args.hpack_blocks)
            finally:
                server.stop()
    print(f"Control server under attack: {args.attempts} connection attempts per flood, "
          f"{args.rounds} alternating rounds, /ping on a fresh connection every 20 ms")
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


if __name__ == "__main__":
    main()
