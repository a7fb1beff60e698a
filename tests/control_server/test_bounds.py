"""What one local caller can make the control server hold: bodies, replies, streams, connections."""
import collections
import json
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import pytest

from orvalink_testing import ROOT
from attacks import raise_descriptor_limit
from http1_client import Connection, request
from http2_client import H2Client

MIB = 1 << 20
TOO_LARGE = b"Request body too large: a start request's body may hold at most 1048576 bytes"
JSON = [("Content-Type", "application/json")]


def ping_answers(port, timeout=10):
    reply = Connection(port, timeout=timeout).send(request("GET", "/ping", [("Connection", "close")])).read_response()
    return reply.status == 200


class Sender(threading.Thread):
    """Sends `chunks` (an iterable of bytes) until they end, the peer stops taking them, or stop()."""

    def __init__(self, send, chunks):
        super().__init__(daemon=True)
        self.send, self.chunks, self.stopped, self.sent = send, chunks, threading.Event(), 0

    def run(self):
        try:
            for chunk in self.chunks:
                if self.stopped.is_set():
                    return
                self.sent += self.send(chunk) or 0
        except OSError:
            pass  # the server closed the connection: the rest is not wanted

    def stop(self):
        self.stopped.set()
        self.join(30)


def endless(chunk):
    while True:
        yield chunk


def http1_oversized(port, announced):
    connection = Connection(port)
    if announced:
        head = request("POST", "/start", JSON)[:-2] + f"Content-Length: {64 * MIB}\r\n\r\n".encode()
        chunks = (b"x" * MIB for _ in range(64))
    else:
        head = request("POST", "/start", JSON + [("Transfer-Encoding", "chunked")])
        chunks = endless(b"%x\r\n%s\r\n" % (MIB, b"x" * MIB))
    connection.send(head)
    sender = Sender(lambda chunk: connection.sock.sendall(chunk) or len(chunk), chunks)
    sender.start()
    reply = connection.read_response()
    sender.stop()
    assert reply.header("connection") == "close"
    assert connection.is_closed(), "the connection stayed open after a body too large to read"
    return reply.status, reply.header("content-type"), reply.body, sender.sent


def http2_oversized(port, announced):
    client = H2Client(port)
    client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 30})
    client.conn.increment_flow_control_window(1 << 30)
    headers = [(":method", "POST"), (":path", "/start"), (":scheme", "http"), (":authority", "127.0.0.1"),
               ("content-type", "application/json")]
    if announced:
        headers.append(("content-length", str(64 * MIB)))
    stream = client.conn.get_next_available_stream_id()
    client.conn.send_headers(stream, headers)
    client.flush()
    lock = threading.Lock()
    sent = 0

    def send_what_the_window_allows(_):
        # The server's windows decide how much goes; the reader thread below hands out credit.
        nonlocal sent
        with lock:
            window = 0
            if client.conn.state_machine.state != h2.connection.ConnectionState.CLOSED:
                try:
                    window = min(client.conn.local_flow_control_window(stream), client.conn.max_outbound_frame_size)
                except h2.exceptions.StreamClosedError:
                    raise OSError("the server reset the stream")
            if window > 0 and (not announced or sent < 64 * MIB):
                client.conn.send_data(stream, b"x" * window)
                sent += window
            data = client.conn.data_to_send()
        if data:
            client.sock.sendall(data)
        else:
            time.sleep(0.01)
        return 0

    sender = Sender(send_what_the_window_allows, endless(None))
    sender.start()
    events = []
    while not any(isinstance(e, h2.events.StreamReset) and e.stream_id == stream for e in events):
        data = client.sock.recv(65536)
        assert data, "the server closed the connection"
        with lock:
            events += client.conn.receive_data(data)
            out = client.conn.data_to_send()
        client.sock.sendall(out)
    sender.stop()
    response = next(e for e in events if isinstance(e, h2.events.ResponseReceived) and e.stream_id == stream)
    body = b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived) and e.stream_id == stream)
    reset = next(e for e in events if isinstance(e, h2.events.StreamReset) and e.stream_id == stream)
    assert reset.error_code == h2.errors.ErrorCodes.NO_ERROR, reset
    assert any(isinstance(e, h2.events.StreamEnded) and e.stream_id == stream for e in events), \
        "the stream was reset before its reply had ended"
    # The connection goes on.
    client.events = []
    with lock:
        ping = client.request("GET", "/ping")
    assert client.response(ping)[0][":status"] == "200"
    headers = dict(response.headers)
    return int(headers[":status"]), headers.get("content-type"), body, sent


@pytest.mark.parametrize("attack, announced", [
    (http1_oversized, True), (http1_oversized, False), (http2_oversized, True), (http2_oversized, False),
], ids=["HTTP/1.1 64 MiB", "HTTP/1.1 chunked body that never ends", "HTTP/2 64 MiB", "HTTP/2 body that never ends"])
def test_start_body_past_the_limit_gets_413_and_costs_no_memory(start_server, attack, announced):
    server = start_server().wait_listening()
    before = server.report()["peak_working_set"]
    status, content_type, body, sent = attack(server.port, announced)
    assert (status, content_type, body) == (413, "text/plain; charset=utf-8", TOO_LARGE)
    growth = server.report()["peak_working_set"] - before
    assert growth < 8 * MIB, f"the server grew by {growth} bytes while {sent} bytes of body came"
    assert ping_answers(server.port)


class ZeroWindowClient(H2Client):
    """A peer that lets the server send no reply data at all, and asks for the logs again and again."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config)
        self.conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        self.conn.initiate_connection()
        self.flush()
        self.events = []


def fill_logs(port, core_path):
    """About 3.2 MB of logs: a hundred lines of 32,000 characters."""
    script = "script:" + "wide=32000;" * 100 + "forever"
    body = json.dumps({"path": core_path, "arg": script}).encode()
    assert Connection(port).send(request("POST", "/start", JSON, body)).read_response().body == b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        logs = Connection(port).send(request("GET", "/logs")).read_response().body
        if logs.count(b"\n") >= 199:
            return len(logs)
        time.sleep(0.2)
    raise AssertionError("the core's lines never reached the logs")


@pytest.mark.parametrize("streams", [300, 3000])
def test_peer_that_never_reads_holds_a_bounded_amount_of_replies(start_server, core_path, streams):
    server = start_server().wait_listening()
    size = fill_logs(server.port, core_path)
    assert size > 3_000_000
    before = server.report()["peak_working_set"]
    client = ZeroWindowClient(server.port)
    client.sock.settimeout(5)
    refused = 0
    for _ in range(streams):
        stream = client.conn.get_next_available_stream_id()
        client.conn.send_headers(stream, [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                                          (":authority", "127.0.0.1")], end_stream=True)
        client.flush()
        try:
            while True:  # take what has come, without waiting
                client.sock.setblocking(False)
                data = client.sock.recv(65536)
                if not data:
                    break
                for event in client.conn.receive_data(data):
                    refused += isinstance(event, h2.events.StreamReset)
                client.flush()
        except BlockingIOError:
            pass
        finally:
            client.sock.setblocking(True)
    time.sleep(2)  # let the server route whatever it will
    growth = server.report()["peak_working_set"] - before
    assert growth < 32 * MIB, f"{streams} streams that cannot be answered grew the server by {growth} bytes"
    assert ping_answers(server.port)
    # The streams that were refused were refused as the client may retry them.
    if streams <= 256:
        assert refused == 0
    client.sock.close()


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
def test_readers_of_an_unchanged_log_share_one_copy_of_it(start_server, core_path, protocol):
    server = start_server().wait_listening()
    size = fill_logs(server.port, core_path)
    before = server.report()["peak_working_set"]
    readers = []
    # Twenty-four replies of the whole log that nobody reads: a copy each would be 77 MB.
    for _ in range(24 if protocol == "HTTP/1.1" else 3):
        if protocol == "HTTP/1.1":
            reader = socket.socket()
            reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            reader.connect(("127.0.0.1", server.port))
            reader.sendall(request("GET", "/logs"))
        else:
            reader = ZeroWindowClient(server.port)
            for _ in range(8):  # two fill a connection's output budget; the rest wait
                reader.conn.send_headers(reader.conn.get_next_available_stream_id(),
                                         [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                                          (":authority", "127.0.0.1")], end_stream=True)
            reader.flush()
        readers.append(reader)
    time.sleep(2)  # let the server route and send what it will
    growth = server.report()["peak_working_set"] - before
    assert growth < 3 * size, f"24 unread replies of a {size}-byte log grew the server by {growth} bytes"
    assert ping_answers(server.port)
    for reader in readers:
        (reader if protocol == "HTTP/1.1" else reader.sock).close()


class Flood:
    """Opens `count` connections from several loopback addresses, keeping the newest `keep` open;
    `slow` ones send a request head one byte at a time, a byte per pass."""

    HEAD = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000

    def __init__(self, port, count, keep, slow):
        self.port, self.count, self.keep, self.slow = port, count, keep, slow
        self.open = collections.deque()
        self.attempts = self.failed = 0

    def run(self, deadline):
        source = 0
        while self.attempts < self.count and time.monotonic() < deadline:
            source = source % 8 + 2
            try:
                connection = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                                      source_address=(f"127.0.0.{source}", 0))
                self.open.append([connection, 0])
            except OSError:
                self.failed += 1
            self.attempts += 1
            while len(self.open) > self.keep:
                self.open.popleft()[0].close()
            if self.slow and self.attempts % 500 == 0:
                self.trickle()

    def trickle(self):
        for held in self.open:
            connection, at = held
            if at < len(self.HEAD):
                try:
                    connection.setblocking(False)
                    connection.send(self.HEAD[at:at + 1])
                    held[1] += 1
                except OSError:
                    pass

    def close(self):
        for connection, _ in self.open:
            connection.close()
        self.open.clear()


@pytest.mark.parametrize("slow", [False, True], ids=["idle", "slow senders"])
def test_connection_flood_leaves_a_fresh_connection_served(start_server, digest, slow):
    server = start_server().wait_listening()
    keep = raise_descriptor_limit(20000) - 2000
    flood = Flood(server.port, 20000, keep, slow)
    pings, failures = [], []
    done = threading.Event()

    def application():
        while not done.is_set():
            try:
                reply = Connection(server.port, timeout=30).send(request("GET", "/ping")).read_response()
                pings.append(reply.body == digest.encode())
            except OSError as error:
                failures.append(repr(error))
            time.sleep(0.1)

    watcher = threading.Thread(target=application, daemon=True)
    watcher.start()
    try:
        flood.run(time.monotonic() + 240)
    finally:
        done.set()
        watcher.join(60)
        flood.close()
    assert flood.attempts == 20000, f"only {flood.attempts} connection attempts in the time given"
    assert not failures, f"/ping failed {len(failures)} times during the flood: {failures[:3]}"
    assert pings and all(pings), "a ping during the flood got the wrong answer"
    # Afterwards the service serves as before, on both protocols.
    assert ping_answers(server.port)
    client = H2Client(server.port)
    assert client.response(client.request("GET", "/ping"))[1] == digest.encode()


def h2spec():
    """The conformance suite's program: kept beside the checkout (not a Debian package)."""
    candidates = [os.environ.get("ORVALINK_H2SPEC"), ROOT.parent / "shared" / "tools" / "h2spec",
                  shutil.which("h2spec")]
    return next((str(c) for c in candidates if c and pathlib.Path(c).is_file()), None)


def test_h2spec_passes_but_for_the_preface_answered_as_http1(server, tmp_path):
    program = h2spec()
    if program is None:
        pytest.skip("h2spec is not beside the checkout (../shared/tools/h2spec) nor on PATH")
    report = tmp_path / "h2spec.xml"
    subprocess.run([program, "-h", "127.0.0.1", "-p", str(server.port), "-j", str(report)],
                   capture_output=True, timeout=600)
    cases = list(xml.etree.ElementTree.parse(report).getroot().iter("testcase"))
    assert len(cases) > 100, f"h2spec ran only {len(cases)} cases"
    failed = [f"{case.get('package')}: {case.get('classname')}" for case in cases
              if case.find("failure") is not None or case.find("error") is not None]
    # One port serves both protocols: a connection that opens with a broken preface is HTTP/1.
    assert failed in ([], ["http2/3.5: Sends invalid connection preface"]), failed
