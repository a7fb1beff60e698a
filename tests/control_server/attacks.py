"""Attacks on what the control server holds, shared by the wire tests and the benchmarks: each
is bounded in count and time and talks to 127.0.0.1 only."""
import json
import pathlib
import resource
import selectors
import socket
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from http1_client import Connection, request

MIB = 1 << 20
JSON = [("Content-Type", "application/json")]
ALMOST = MIB - 1  # a start body just under the limit
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def raise_descriptor_limit(wanted):
    """Lets this process hold `wanted` sockets, as far as the hard limit allows; how many it may."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, wanted)), hard))
    return min(hard, max(soft, wanted))


class PingWatch(threading.Thread):
    """Asks /ping on a fresh connection every 0.1 s, as the application would, until stopped."""

    def __init__(self, port, digest):
        super().__init__(daemon=True)
        self.port, self.digest = port, digest.encode()
        self.latencies, self.failures = [], []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            began = time.monotonic()
            try:
                reply = Connection(self.port, timeout=30).send(request("GET", "/ping")).read_response()
                if reply.body == self.digest:
                    self.latencies.append(time.monotonic() - began)
                else:
                    self.failures.append(f"{reply.status} {reply.body[:80]!r}")
            except OSError as error:
                self.failures.append(repr(error))
            time.sleep(0.1)

    def stop(self):
        self.done.set()
        self.join(60)
        assert self.latencies, "no ping was answered"
        assert not self.failures, f"/ping failed {len(self.failures)} times: {self.failures[:3]}"
        ordered = sorted(self.latencies)
        return ordered[len(ordered) // 2], ordered[int(len(ordered) * 0.99)], ordered[-1]


class Http2PingWatch(threading.Thread):
    """Asks /ping every second on one HTTP/2 connection that stays open, as the application's
    own client does, until stopped: a connection quiet between its pings, each answered."""

    def __init__(self, port, digest, every=1.0):
        super().__init__(daemon=True)
        self.port, self.digest, self.every = port, digest.encode(), every
        self.latencies, self.failures = [], []
        self.done = threading.Event()

    def run(self):
        from http2_client import H2Client
        try:
            client = H2Client(self.port)
            while not self.done.is_set():
                began = time.monotonic()
                headers, body = client.response(client.request("GET", "/ping"))
                if body == self.digest:
                    self.latencies.append(time.monotonic() - began)
                else:
                    self.failures.append(f"{headers.get(':status')} {body[:80]!r}")
                self.done.wait(self.every)
            client.sock.close()
        except (OSError, h2.exceptions.ProtocolError) as error:
            self.failures.append(f"the connection was lost: {error!r}")

    stop = PingWatch.stop


def pump(sockets, outgoing, seconds, on_readable=None, pending=None):
    """Sends each socket's pending bytes as it takes them, for `seconds` or until nothing is
    `pending` (by default: until all are sent)."""
    pending = pending or (lambda: any(outgoing.values()))
    selector = selectors.DefaultSelector()
    for sock in sockets:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and pending():
        for key, events in selector.select(timeout=0.2):
            sock = key.fileobj
            try:
                if events & selectors.EVENT_READ and on_readable:
                    on_readable(sock)
                if events & selectors.EVENT_WRITE and outgoing[sock]:
                    sent = sock.send(outgoing[sock][:256 * 1024])
                    outgoing[sock] = outgoing[sock][sent:]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:  # closed by the server: shed
                outgoing[sock] = b""
                selector.unregister(sock)
    selector.close()


def http1_stalled_bodies(port, count):
    """`count` connections each send all but the last byte of an announced 1 MiB - 1 start body."""
    head = request("POST", "/start", JSON)[:-2] + f"Content-Length: {ALMOST}\r\n\r\n".encode()
    sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    outgoing = {sock: head + b" " * (ALMOST - 1) for sock in sockets}
    pump(sockets, outgoing, 20)
    return sockets


def h2_client(port, receive_buffer=None):
    """A connection to `port` and an HTTP/2 client session on it, its preface queued; with
    `receive_buffer`, the socket's receive buffer is that small, set before it connects."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", port))
    return sock, conn


def http2_stalled_bodies(port, count, streams=8):
    """`count` connections each open `streams` start requests and send all but the last byte of
    their bodies, as the server's flow control allows."""
    return http2_start_bodies(port, count, b" " * ALMOST, streams, withheld=1)


def http2_start_bodies(port, count, body, streams=8, withheld=0):
    """`count` connections each open `streams` start requests with `body` and send it, as the
    server's flow control allows, all but its last `withheld` bytes: the streams end when none is
    withheld."""
    clients = {}
    for _ in range(count):
        sock, conn = h2_client(port)
        left = {}
        for _ in range(streams):
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                       (":authority", "127.0.0.1"), ("content-type", "application/json"),
                                       ("content-length", str(len(body)))])
            left[stream] = len(body) - withheld
        clients[sock] = (conn, left)
    outgoing = {}

    def send_what_windows_allow(sock):
        conn, left = clients[sock]
        for stream, remaining in left.items():
            try:
                window = min(conn.local_flow_control_window(stream), remaining, conn.max_outbound_frame_size)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                left[stream] = 0
                continue
            while window > 0:
                at = len(body) - withheld - left[stream]
                left[stream] -= window
                conn.send_data(stream, body[at:at + window], end_stream=withheld == 0 and left[stream] == 0)
                window = min(conn.local_flow_control_window(stream), left[stream], conn.max_outbound_frame_size)
        outgoing[sock] = outgoing.get(sock, b"") + conn.data_to_send()

    def on_readable(sock):
        data = sock.recv(65536)
        if not data:
            raise OSError("closed")
        try:
            clients[sock][0].receive_data(data)
        except h2.exceptions.ProtocolError:
            raise OSError("protocol error")
        send_what_windows_allow(sock)

    for sock in clients:
        send_what_windows_allow(sock)
    # Credit comes as the server reads: the loop runs while any body has bytes left to send.
    pump(list(clients), outgoing, 20, on_readable,
         pending=lambda: any(outgoing.values()) or any(any(left.values()) for _, left in clients.values()))
    return list(clients)


def start_callers(port, count, path):
    """`count` connections that each ask to start `path` (a huge file keeps a lane hashing) and
    stay to wait for the reply."""
    body = json.dumps({"path": path, "arg": ""}).encode()
    sockets = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(request("POST", "/start", JSON, body))
        sockets.append(sock)
    return sockets


def closed_by_service(sock):
    """True once the server has closed `sock`; what it sent meanwhile is read and dropped."""
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def look_alikes(folder, core, count):
    """`count` files of the genuine core's size in `folder`, each with its own last bytes: none is
    the core, and each is hashed to be refused."""
    image = core.read_bytes()
    paths = []
    for i in range(count):
        path = folder / f"core{i}.exe"
        path.write_bytes(image[:-8] + (0x5A5A5A5A00000000 + i).to_bytes(8, "little"))
        paths.append(path)
    return paths


def http2_start_callers(port, paths, streams=8):
    """Connections that each ask to start `streams` of `paths` (Windows paths), one stream each, and
    stay without reading their replies."""
    sockets = []
    for first in range(0, len(paths), streams):
        sock, conn = h2_client(port)
        for path in paths[first:first + streams]:
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                       (":authority", "127.0.0.1"), ("content-type", "application/json")])
            conn.send_data(stream, json.dumps({"path": path, "arg": ""}).encode(), end_stream=True)
        sock.sendall(conn.data_to_send())
        sockets.append(sock)
    return sockets


def http2_start_stop_callers(port, core_path, count, streams=16):
    """`count` connections each ask, on `streams` streams, to start the genuine core (kept running)
    and to stop it, in turn, and stay without reading their replies."""
    genuine = json.dumps({"path": core_path, "arg": "script:forever"}).encode()
    sockets = []
    for _ in range(count):
        sock, conn = h2_client(port)
        for i in range(streams):
            stream = conn.get_next_available_stream_id()
            head = [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1")]
            if i % 2 == 0:
                conn.send_headers(stream, head + [(":path", "/start"), ("content-type", "application/json")])
                conn.send_data(stream, genuine, end_stream=True)
            else:
                conn.send_headers(stream, head + [(":path", "/stop")], end_stream=True)
        sock.sendall(conn.data_to_send())
        sockets.append(sock)
    return sockets


# About 390 KB of a GET /ping head, within the head's limits (98 fields of 4,000 bytes), not yet
# ended: its blank line is still to come.
UNENDED_BIG_HEAD = request("GET", "/ping")[:-2] + b"".join(b"X-F%d: %s\r\n" % (i, b"a" * 4000) for i in range(98))


def http1_big_heads(port, count):
    """`count` connections each send UNENDED_BIG_HEAD and never end it."""
    sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    pump(sockets, {sock: UNENDED_BIG_HEAD for sock in sockets}, 20)
    return sockets


def http1_unfinished_heads(port, count, size=15000):
    """`count` connections, from eight loopback addresses, each send `size` bytes of a head and
    never end it: thousands of heads, each small, that the server must hold while they last."""
    head = request("GET", "/ping")[:-2] + b"X-Filler: " + b"a" * (size - 50)
    sockets = []
    for number in range(count):
        sock = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{number % 8 + 2}", 0))
        try:
            sock.sendall(head)
        except OSError:
            pass  # shed while the others came
        sockets.append(sock)
    return sockets


def http2_indexed_header_bombs(port, count, references=3300):
    """`count` HTTP/2 connections each send a request head that adds one 4,000-byte field to the
    HPACK table and then names it by its index, one byte each, `references` times, and leave the
    block unfinished: some 7 KB on the wire, which decode to 13 MB of fields."""
    filler = b"x" * 4000
    block = (b"\x82\x84\x86"  # :method GET, :path /, :scheme http, from the static table
             b"\x40\x08x-filler\x7f\xa1\x1e" + filler  # a literal, indexed: 62 in the dynamic table
             + b"\xbe" * references)
    # HEADERS on stream 1 with END_STREAM and without END_HEADERS: the block goes on, as far as
    # the server knows.
    headers = struct.pack(">I", len(block))[1:] + b"\x01\x01" + struct.pack(">I", 1) + block
    sockets = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(PREFACE + EMPTY_SETTINGS + headers)
        sockets.append(sock)
    return sockets


def http2_answered_then_starting(port, count, path):
    """`count` HTTP/2 connections that each get a ping answered and then keep a start of `path`
    (a huge file keeps the refusal lane hashing) queued: each as small as the application's
    connection, answered, and with a request in flight for as long as the lane takes."""
    # Every connection sends the same bytes from the same fresh HPACK state: encoded once.
    encoder = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    encoder.initiate_connection()
    authority = [(":scheme", "http"), (":authority", "127.0.0.1")]
    encoder.send_headers(1, [(":method", "GET"), (":path", "/ping"), *authority], end_stream=True)
    ping = encoder.data_to_send()
    encoder.send_headers(3, [(":method", "POST"), (":path", "/start"), *authority, ("content-type", "application/json")])
    encoder.send_data(3, json.dumps({"path": path, "arg": ""}).encode(), end_stream=True)
    start = encoder.data_to_send()
    sockets = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(ping)
        sockets.append(sock)
    for sock in sockets:
        sock.settimeout(60)
        answered = b""
        try:
            while b"\x00\x01\x00\x00\x00\x01" not in answered:  # DATA, END_STREAM, stream 1: the digest came
                got = sock.recv(65536)
                if not got:
                    break
                answered += got
            sock.sendall(start)
        except OSError:
            pass  # shed while the others came
    return sockets


# What the genuine core is asked to write: a line of 60,000 bytes every 20 ms or so, for half a
# minute and more, so that the log (its newest 100 lines, 6 MB) changes all the time.
CHANGING_LOG = "script:" + "wide=60000;sleep=20;" * 1500 + "forever"


def http1_unread_logs(port, count, requests=20):
    """`count` connections that each pipeline `requests` GET /logs and read none of the replies."""
    sockets = []
    for _ in range(count):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", port))
        sockets.append(sock)
    pump(sockets, {sock: request("GET", "/logs") * requests for sock in sockets}, 20)
    return sockets


def paced_log_reader(port, rate, until):
    """Reads GET /logs over HTTP/1.1 at `rate` bytes a second, one reply after another, until the
    event `until` is set: a reader slower than a core that writes without end, so that the entries
    its reply holds make way as it reads."""
    while not until.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request("GET", "/logs", [("Connection", "close")]))
                began = time.monotonic()
                taken = 0
                while not until.is_set():
                    got = sock.recv(16384)
                    if not got:
                        break
                    taken += len(got)
                    time.sleep(max(0.0, began + taken / rate - time.monotonic()))
        except OSError:
            time.sleep(0.2)  # cut off, as a reader slower than the core is


def flood_beside_slow_log_readers(port, core_path, connections, readers, gap=0.01, hold=40, paced=20):
    """A core that writes without end, `readers` HTTP/1.1 GET /logs that read nothing (opened `gap`
    seconds apart among the others, so that each has a snapshot of its own of the changing log),
    `paced` readers that take their replies at 2 MB/s, and `connections` more that stay open: a
    third with a ping head sent, a third with an HTTP/2 preface, a third silent; all of them kept
    `hold` seconds more while the core writes. Each holds little; what the heap goes through is
    64 KiB entries made and let go in any order among thousands of small blocks."""
    start = json.dumps({"path": core_path, "arg": "script:unending"}).encode()
    reply = Connection(port, timeout=60).send(request("POST", "/start", JSON, start)).read_response()
    if (reply.status, reply.body) != (200, b""):
        raise AssertionError(f"the core did not start: {reply.status} {reply.body[:200]!r}")
    first_bytes = [request("GET", "/ping"), PREFACE + EMPTY_SETTINGS, b""]
    stop_pacing = threading.Event()
    for _ in range(paced):
        threading.Thread(target=paced_log_reader, args=(port, 2_000_000, stop_pacing), daemon=True).start()
    every = max(1, connections // readers)
    sockets = []
    for number in range(connections):
        try:
            if number % every == 0 and number // every < readers:
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
                sock.bind((f"127.0.0.{number % 8 + 2}", 0))
                sock.connect(("127.0.0.1", port))
                sock.sendall(request("GET", "/logs"))
                sockets.append(sock)
                time.sleep(gap)
            sock = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{number % 8 + 2}", 0))
            if first_bytes[number % 3]:
                sock.sendall(first_bytes[number % 3])
            sockets.append(sock)
        except OSError:
            pass  # shed while the others came
    time.sleep(hold)
    stop_pacing.set()
    return sockets


def ask_report(process, report_file, number, timeout=30):
    """Asks serve_control (`process`, run with --report-to `report_file`) for its `number`th report
    line, and returns its figures (peak_working_set, held_bytes, ping, ...) as a dict; None when
    none came in time."""
    process.stdin.write(b"report\n")
    process.stdin.flush()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        text = report_file.read_text() if report_file.exists() else ""
        lines = [line for line in text.splitlines() if line.startswith("report ")]
        if len(lines) >= number:
            return {k: int(v) for k, v in (f.split("=") for f in lines[number - 1].split()[1:])}
        time.sleep(0.05)
    return None


def timed_genuine_start(port, core_path, timeout=60):
    """A start of the genuine core, then a stop, as the application makes them: the start's reply,
    and the seconds each took."""
    began = time.monotonic()
    genuine = json.dumps({"path": core_path, "arg": "script:forever"}).encode()
    reply = Connection(port, timeout=timeout).send(request("POST", "/start", JSON, genuine)).read_response()
    started = time.monotonic() - began
    began = time.monotonic()
    Connection(port, timeout=timeout).send(request("POST", "/stop")).read_response()
    return reply, started, time.monotonic() - began


def wine_threads(port):
    """The threads of the Wine process that runs the serve_control.exe serving `port`: one Linux
    thread for each of its Windows threads, and Wine's own few."""
    for entry in pathlib.Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"serve_control.exe") and str(port).encode() in argv[1:2]:
            return len(list((entry / "task").iterdir()))
    raise AssertionError(f"no serve_control.exe process serves port {port}")


class GenuineStarters(threading.Thread):
    """`count` connections over HTTP/1.1 or HTTP/2 (`protocol`), each starting the genuine core
    again as soon as its last start was answered, each start with an argument of its own that
    names `marker`; for at most `seconds`, or until stopped. Counts the answers, the connections
    answered at least once, and the replies other than 200 with an empty body."""

    def __init__(self, port, core_path, count, protocol, marker, seconds=120):
        super().__init__(daemon=True)
        self.core_path, self.protocol, self.marker, self.seconds = core_path, protocol, marker, seconds
        self.answered, self.failures, self.starts, self.callers_answered = 0, [], 0, 0
        self.done = threading.Event()
        raise_descriptor_limit(count + 256)
        self.links = []
        for _ in range(count):
            if protocol == "HTTP/2":
                sock, conn = h2_client(port)
                self.links.append({"sock": sock, "conn": conn, "out": b"", "stream": None, "body": b""})
            else:
                sock = socket.create_connection(("127.0.0.1", port))
                self.links.append({"sock": sock, "out": b"", "in": b""})
        for n, link in enumerate(self.links):
            link["n"] = n
            self._ask(link)

    def _body(self, link):
        self.starts += 1
        arg = f"script:line={self.marker} caller {link['n']} start {self.starts};forever"
        return json.dumps({"path": self.core_path, "arg": arg}).encode()

    def _ask(self, link):
        if self.protocol == "HTTP/2":
            conn = link["conn"]
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                       (":authority", "127.0.0.1"), ("content-type", "application/json")])
            conn.send_data(stream, self._body(link), end_stream=True)
            link["stream"], link["body"] = stream, b""
            link["out"] += conn.data_to_send()
        else:
            link["out"] += request("POST", "/start", JSON, self._body(link))

    def _answer(self, link, status, body):
        self.answered += 1
        self.callers_answered += not link.get("answered")
        link["answered"] = True
        if (status, body) != (200, b""):
            self.failures.append(f"{status} {body[:120]!r}")
        self._ask(link)

    def _read(self, link):
        data = link["sock"].recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        if self.protocol == "HTTP/2":
            conn = link["conn"]
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == link["stream"]:
                    link["status"] = int(dict(event.headers)[":status"])
                elif isinstance(event, h2.events.DataReceived) and event.stream_id == link["stream"]:
                    link["body"] += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == link["stream"]:
                    self._answer(link, link["status"], link["body"])
            link["out"] += conn.data_to_send()
            return
        link["in"] += data
        while b"\r\n\r\n" in link["in"]:
            head, rest = link["in"].split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) < length:
                return
            link["in"] = rest[length:]
            self._answer(link, int(head.split()[1]), rest[:length])

    def run(self):
        selector = selectors.DefaultSelector()
        by_socket = {}
        for link in self.links:
            link["sock"].setblocking(False)
            selector.register(link["sock"], selectors.EVENT_READ)
            by_socket[link["sock"]] = link
        deadline = time.monotonic() + self.seconds
        while not self.done.is_set() and time.monotonic() < deadline:
            for link in self.links:
                if link["out"]:
                    try:
                        sent = link["sock"].send(link["out"])
                        link["out"] = link["out"][sent:]
                    except (BlockingIOError, InterruptedError):
                        pass
            for key, _ in selector.select(timeout=0.1):
                try:
                    self._read(by_socket[key.fileobj])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError as error:
                    self.failures.append(repr(error))
                    selector.unregister(key.fileobj)
        selector.close()

    def stop(self):
        """Ends the loop and closes every connection."""
        self.done.set()
        self.join(60)
        for link in self.links:
            link["sock"].close()
