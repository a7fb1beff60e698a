"""HTTP/2 streams that wait to be routed (POST streams past the lane bound, replies past the
output budget) never cost the server its workers: /ping answers throughout and after, and the
waiting streams are answered once they can be, or go with their connection."""
import random
import socket
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import pytest

from test_bounds import ZeroWindowClient, fill_logs, ping_answers
from http2_client import H2Client
from test_start_lanes import start

WINE_ERRORS = "-all,err+virtual,err+seh"  # Wine says "stack overflow" on these channels
BODY = b'{"a":"bc"}'  # ten bytes: a start that names no path, refused at once
JSON_HEAD = [("content-type", "application/json"), ("content-length", str(len(BODY)))]


def head(method, path, extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"), (":authority", "127.0.0.1"), *extra]


def open_streams(client, count, fields, end_stream):
    """Sends `count` request heads on new streams of `client`; their ids."""
    ids = []
    for _ in range(count):
        ids.append(client.conn.get_next_available_stream_id())
        client.conn.send_headers(ids[-1], fields, end_stream=end_stream)
    client.flush()
    return ids


def assert_server_whole(server):
    assert ping_answers(server.port), "a fresh /ping got no answer"
    # A worker lost to a stack overflow ends the process (Windows ends it anyway).
    assert server.process.poll() is None, "the server ended"


def watched_server(start_server):
    """A server whose Wine messages are kept: once it has stopped, none may tell of a stack overflow."""
    server = start_server(None, wine_debug=WINE_ERRORS).wait_listening()
    yield server
    server.stop()  # Wine's output reaches us when the program ends
    assert "stack overflow" not in server.error_output(), server.error_output()


@pytest.fixture(scope="module")
def watched(start_server):
    yield from watched_server(start_server)


@pytest.fixture(scope="module")
def watched_with_logs(start_server, core_path):
    for server in watched_server(start_server):
        assert fill_logs(server.port, core_path) > 3_000_000  # two replies fill the output budget
        yield server


def close_all(clients):
    for client in clients:
        client.sock.close()


SHAPES = [(connections, heads) for connections in (1, 2, 8) for heads in (9, 16, 256)]


@pytest.mark.parametrize("ending", ["bodies come", "connection closes"])
@pytest.mark.parametrize("connections, heads", SHAPES)
def test_post_streams_past_the_lane_bound_wait_and_are_answered(watched, connections, heads, ending):
    clients = [H2Client(watched.port) for _ in range(connections)]
    # Heads whose bodies stall: eight go on lanes, the rest wait.
    streams = [open_streams(client, heads, head("POST", "/start", JSON_HEAD), end_stream=False) for client in clients]
    assert_server_whole(watched)

    if ending == "connection closes":
        close_all(clients)
    else:
        for client, ids in zip(clients, streams):
            for stream in ids:
                client.conn.send_data(stream, BODY, end_stream=True)
            client.flush()
        for client, ids in zip(clients, streams):
            for stream in ids:
                headers, body = client.response(stream)
                assert headers[":status"] == "400", (stream, headers, body)
            client.sock.close()
    assert_server_whole(watched)


@pytest.mark.parametrize("waiting", [1, 200])
def test_requests_off_the_lanes_pass_the_starts_that_wait_on_their_connection(watched, digest, waiting):
    """Starts past the lane bound wait for their turn; a request behind them that goes on no lane
    is answered in place, on the same connection, and so is one sent after a waiting start was
    reset. The starts are answered once their bodies come."""
    client = H2Client(watched.port)
    client.sock.settimeout(10)
    starts = open_streams(client, 8 + waiting, head("POST", "/start", JSON_HEAD), end_stream=False)

    def answered(method, path, body=b""):
        status, reply = client.response(client.request(method, path, body))
        return status[":status"], reply

    assert answered("GET", "/ping") == ("200", digest.encode())
    assert answered("POST", "/ping", b"x")[0] == "405"
    assert answered("GET", "/logs")[0] == "200"
    client.conn.reset_stream(starts.pop())
    client.flush()
    assert answered("GET", "/ping") == ("200", digest.encode())

    for stream in starts:
        client.conn.send_data(stream, BODY, end_stream=True)
    client.flush()
    for stream in starts:
        assert client.response(stream)[0][":status"] == "400", stream
    client.sock.close()
    assert_server_whole(watched)


@pytest.mark.parametrize("connections, heads, ending", [
    *[(connections, heads, "connection closes") for connections, heads in SHAPES],
    (1, 9, "window opens"),
])
def test_log_replies_past_the_output_budget_wait_and_are_answered(watched_with_logs, connections, heads, ending):
    server = watched_with_logs
    clients = [ZeroWindowClient(server.port) for _ in range(connections)]
    streams = [open_streams(client, heads, head("GET", "/logs"), end_stream=True) for client in clients]
    time.sleep(0.5)  # the server routes what fits and stalls on the rest
    assert_server_whole(server)

    if ending == "connection closes":
        close_all(clients)
    else:
        for client, ids in zip(clients, streams):
            client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
            client.conn.increment_flow_control_window(1 << 30)
            client.flush()
            for stream in ids:
                headers, body = client.response(stream)
                assert headers[":status"] == "200" and len(body) > 3_000_000, (stream, headers, len(body))
            client.sock.close()
    assert_server_whole(server)


class StormClient:
    """One HTTP/2 connection of the storm: opens streams, stalls or sends their bodies, resets
    them, lets replies through or not, and may close at any point. Remembers what it asked for."""

    def __init__(self, port, rng):
        self.rng = rng
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.stalled = {}  # stream -> body not yet sent
        self.asked = set()  # streams whose request is complete and not reset by either side
        self.answered = {}  # stream -> status, once the reply has ended
        self.statuses = {}
        self.reading = True  # False: no flow-control credit goes back, so replies stop
        self.closed = False
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def act(self):
        action = self.rng.choice(["post", "post", "get", "body", "reset", "stall", "read", "pump"])
        try:
            if action == "post":
                stream = self.conn.get_next_available_stream_id()
                self.conn.send_headers(stream, head("POST", "/start", JSON_HEAD))
                self.stalled[stream] = BODY
            elif action == "get":
                stream = self.conn.get_next_available_stream_id()
                self.conn.send_headers(stream, head("GET", self.rng.choice(["/ping", "/logs"])), end_stream=True)
                self.asked.add(stream)
            elif action == "body" and self.stalled:
                self.send_body(self.rng.choice(sorted(self.stalled)))
            elif action == "reset" and (self.stalled or self.asked):
                stream = self.rng.choice(sorted(set(self.stalled) | self.asked))
                self.stalled.pop(stream, None)
                self.asked.discard(stream)
                self.conn.reset_stream(stream)
            elif action == "stall":
                self.reading = False
            elif action == "read":
                self.reading = True
            self.flush()
            self.pump(wait=0.0 if action != "pump" else 0.05)
        except h2.exceptions.StreamClosedError:
            pass  # the server reset it meanwhile

    def send_body(self, stream):
        body = self.stalled.pop(stream)
        self.conn.send_data(stream, body, end_stream=True)
        self.asked.add(stream)

    def pump(self, wait):
        if wait > 0:
            self.sock.settimeout(wait)
        else:
            self.sock.setblocking(False)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("the server closed the connection")
                for event in self.conn.receive_data(data):
                    self.take(event)
                self.flush()
                if wait > 0:
                    return
        except (BlockingIOError, socket.timeout):
            pass
        finally:
            self.sock.settimeout(30)

    def take(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            self.statuses[event.stream_id] = dict(event.headers)[":status"]
        elif isinstance(event, h2.events.DataReceived) and self.reading:
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.answered[event.stream_id] = self.statuses.get(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.stalled.pop(event.stream_id, None)
            self.asked.discard(event.stream_id)

    def finish(self, deadline):
        """Sends every stalled body, gives back all credit, and waits for every reply."""
        self.reading = True
        for stream in sorted(self.stalled):
            try:
                self.send_body(stream)
            except h2.exceptions.StreamClosedError:
                pass
        self.conn.increment_flow_control_window(1 << 30)
        for stream in self.asked - set(self.answered):
            try:
                self.conn.increment_flow_control_window(1 << 30, stream_id=stream)
            except (h2.exceptions.StreamClosedError, h2.exceptions.FlowControlError):
                pass
        self.flush()
        while self.asked - set(self.answered) and time.monotonic() < deadline:
            self.pump(wait=0.2)
        return self.asked - set(self.answered)

    def close(self):
        self.closed = True
        self.sock.close()


@pytest.mark.parametrize("seed", [20261216, 7, 4242])
def test_random_storm_of_http2_streams_leaves_the_server_whole(start_server, core_path, seed):
    storm_server = watched_server(start_server)
    server = next(storm_server)
    assert start(server.port, core_path, "script:" + "wide=20000;" * 20 + "forever") == ""
    rng = random.Random(seed)
    clients = [StormClient(server.port, rng) for _ in range(4)]
    ends = time.monotonic() + 20
    actions = 0
    while time.monotonic() < ends and actions < 20_000:
        actions += 1
        index = rng.randrange(len(clients))
        if rng.random() < 0.01:  # closing at any point, and a new connection in its place
            clients[index].close()
            clients[index] = StormClient(server.port, rng)
            continue
        try:
            clients[index].act()
        except ConnectionError as error:
            raise AssertionError(f"seed {seed}: the server closed a connection that broke no rule: {error}")
    assert ping_answers(server.port), f"seed {seed}: /ping got no answer after the storm"

    deadline = time.monotonic() + 60
    for number, client in enumerate(clients):
        unanswered = client.finish(deadline)
        assert not unanswered, f"seed {seed}: connection {number} got no reply on streams {sorted(unanswered)}"
        wrong = {s: status for s, status in client.answered.items() if s in client.asked and status is None}
        assert not wrong, f"seed {seed}: streams ended without a reply head: {wrong}"
        client.close()
    assert_server_whole(server)
    next(storm_server, None)  # stops it, and reads Wine's messages
