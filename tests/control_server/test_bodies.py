"""Request bodies: routed at the head, read only by start, discarded as they arrive otherwise."""
import json
import socket

import h2.events
import pytest

from http1_client import Connection, request
from http2_client import H2Client

READ_ERROR = b"Request body read error: "
MIB = 1 << 20


@pytest.mark.parametrize("target, headers, status, body_start", [
    ("/start", [("Content-Type", "application/json")], 400, READ_ERROR),
    ("/start", [("Content-Type", "application/json"), ("Expect", "100-continue")], 400, READ_ERROR),
    # stop neither reads nor looks at its body: it is answered, and the connection closes.
    ("/stop", [], 200, b""),
], ids=["start", "start expecting 100-continue", "stop"])
def test_malformed_chunked_body_is_answered_then_the_connection_closes(server, target, headers, status, body_start):
    connection = Connection(server.port)
    head = request("POST", target, headers + [("Transfer-Encoding", "chunked")])
    connection.send(head)
    if ("Expect", "100-continue") in headers:
        assert connection.read_response().status == 100
    connection.send(b'5\r\n{"pat\r\nzz-not-a-chunk-size\r\n\r\n')
    reply = connection.read_response()
    assert (reply.status, reply.body[:len(body_start)]) == (status, body_start), reply.body
    assert reply.header("connection") == "close"
    assert connection.is_closed(), "the connection stayed open after a malformed body"


def test_body_read_error_names_the_parser_description(server):
    connection = Connection(server.port)
    connection.send(request("POST", "/start", [("Transfer-Encoding", "chunked")]) + b"xyz\r\n\r\n")
    reply = connection.read_response()
    assert reply.status == 400
    assert reply.header("content-type") == "text/plain; charset=utf-8"
    assert reply.body.startswith(READ_ERROR) and len(reply.body) > len(READ_ERROR), reply.body


class OpenBodyClient(H2Client):
    def open_request(self, path, headers=(), first=b""):
        """A POST whose body stays open: its head and `first` bytes, without END_STREAM."""
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", "POST"), (":path", path), (":scheme", "http"),
                                        (":authority", "127.0.0.1"), *headers])
        if first:
            self.conn.send_data(stream, first)
        self.flush()
        return stream


@pytest.mark.parametrize("path, headers, status, expected", [
    ("/stop", [], "200", b""),
    ("/start", [("content-type", "text/plain")], "415", b"The request's content-type is not supported"),
    ("/ping", [("content-type", "application/json")], "405", b"HTTP method not allowed"),
], ids=["stop", "text/plain start", "POST ping"])
def test_http2_answers_while_the_body_is_still_open(server, path, headers, status, expected):
    client = OpenBodyClient(server.port)
    stream = client.open_request(path, headers, first=b"some body, more to come")
    response, body = client.response(stream)
    assert (response[":status"], body) == (status, expected)
    # The body can still be sent to its end; the connection goes on.
    client.conn.send_data(stream, b"the rest", end_stream=True)
    client.flush()
    assert client.response(client.request("GET", "/ping"))[0][":status"] == "200"


def test_http2_start_expecting_100_continue_gets_it_when_start_reads(server):
    client = OpenBodyClient(server.port)
    stream = client.open_request("/start", [("content-type", "application/json"), ("expect", "100-continue")])
    interim = client.wait_for(lambda e: isinstance(e, h2.events.InformationalResponseReceived) and e.stream_id == stream)
    assert dict(interim.headers)[":status"] == "100"
    client.conn.send_data(stream, json.dumps({"path": "Z:\\no\\such\\file.exe", "arg": ""}).encode(), end_stream=True)
    client.flush()
    response, body = client.response(stream)
    assert response[":status"] == "200"
    assert body.startswith(b"The SHA256 hash of the program requesting execution is: . ")

    # A route that does not read gets no interim reply.
    other = client.open_request("/stop", [("expect", "100-continue")])
    client.response(other)
    assert not any(isinstance(e, h2.events.InformationalResponseReceived) and e.stream_id == other
                   for e in client.events)


BIG_BODY = 64 * MIB
# Holding the body would add 64 MiB to the peak working set; discarding it adds next to nothing.
# The bound sits far from both, so that the test catches a body being held, not a slow server.
PEAK_GROWTH_BOUND = 24 * MIB


def send_big_body_http1(port):
    connection = Connection(port, timeout=300)
    connection.send(request("POST", "/stop", [("Content-Length", str(BIG_BODY))]))
    block = b"x" * MIB
    for _ in range(BIG_BODY // MIB):
        connection.send(block)
    reply = connection.read_response()
    return reply.status, reply.body


def send_big_body_http2(port):
    client = OpenBodyClient(port)
    client.sock.settimeout(300)
    stream = client.open_request("/stop")
    block, left = b"x" * 16384, BIG_BODY
    while left:
        window = min(client.conn.local_flow_control_window(stream), client.conn.max_outbound_frame_size, left)
        if window <= 0:
            client.pump()  # wait for credit: it comes only as the server discards
            continue
        client.conn.send_data(stream, block[:window], end_stream=(left == window))
        left -= window
        client.flush()
    response, body = client.response(stream)
    return int(response[":status"]), body


@pytest.mark.parametrize("send", [send_big_body_http1, send_big_body_http2], ids=["HTTP/1.1", "HTTP/2"])
def test_unread_body_leaves_peak_memory_unchanged(start_server, send):
    server = start_server().wait_listening()
    before = server.report()
    assert send(server.port) == (200, b"")
    after = server.report()
    assert after["stop"] == before["stop"] + 1
    growth = after["peak_working_set"] - before["peak_working_set"]
    assert growth < PEAK_GROWTH_BOUND, f"a 64 MiB body nobody read raised the peak working set by {growth / MIB:.1f} MiB"
    server.stop()
