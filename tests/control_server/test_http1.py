"""HTTP/1.0 and 1.1 on the wire, with curl and raw sockets."""
import json
import re
import socket
import subprocess
import time

import pytest

from http1_client import Connection, request

PLAIN_UTF8 = "text/plain; charset=utf-8"


def curl(*args):
    done = subprocess.run(["curl", "-s", "-i", *args], capture_output=True, timeout=120)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    return int(lines[0].split()[1]), [tuple(p.strip() for p in l.split(":", 1)) for l in lines[1:]], body


@pytest.mark.parametrize("protocol", ["--http1.0", "--http1.1", "--http2-prior-knowledge"])
def test_ping_answers_the_digest_on_every_protocol(server, digest, protocol):
    status, headers, body = curl(protocol, f"http://127.0.0.1:{server.port}/ping")
    assert status == 200
    assert body == digest.encode()
    names = [name for name, _ in headers]
    assert all(name == name.lower() for name in names), names
    assert sorted(names) == ["content-length", "content-type", "date"]
    values = dict(headers)
    assert values["content-type"] == PLAIN_UTF8
    assert values["content-length"] == "64"
    assert re.fullmatch(r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT", values["date"])


def test_keep_alive_carries_requests_until_connection_close(server, digest):
    connection = Connection(server.port)
    for _ in range(3):
        assert connection.send(request("GET", "/ping")).read_response().body == digest.encode()
    reply = connection.send(request("GET", "/ping", [("Connection", "close")])).read_response()
    assert reply.status == 200
    assert connection.is_closed()


def test_http10_closes_unless_asked_to_keep_alive(server, digest):
    closing = Connection(server.port).send(request("GET", "/ping", version="HTTP/1.0"))
    assert closing.read_response().raw_head.startswith(b"HTTP/1.0 200")
    assert closing.is_closed()

    keeping = Connection(server.port)
    for _ in range(2):
        reply = keeping.send(request("GET", "/ping", [("Connection", "keep-alive")], version="HTTP/1.0")).read_response()
        assert reply.body == digest.encode()
    assert not keeping.is_closed(wait=1)


def test_pipelined_requests_are_answered_in_order(server, digest):
    connection = Connection(server.port)
    connection.send(request("GET", "/ping") + request("POST", "/stop") + request("GET", "/nowhere") +
                    request("GET", "/ping"))
    replies = [connection.read_response() for _ in range(4)]
    assert [r.status for r in replies] == [200, 200, 405, 200]
    assert replies[0].body == digest.encode() and replies[3].body == digest.encode()
    assert replies[1].body == b""
    assert replies[2].body == b"HTTP method not allowed"


def head_with_fields(count):
    return request("GET", "/ping", [(f"X-Field-{i}", "v") for i in range(count - 1)])  # plus Host


def target_of_length(length):
    return "/ping?" + "q" * (length - len("/ping?"))


@pytest.mark.parametrize("raw, status", [
    (head_with_fields(100), 200),
    (head_with_fields(101), 431),
    (request("GET", target_of_length(65534)), 200),
    (request("GET", target_of_length(65535)), 414),
    (request("GET", "/ping", [("X-Big", "a" * 420000)]), 431),
    (b"GET /ping HTTP/1.1\r\nno colon here\r\n\r\n", 400),
    (b"GET /ping HTTP/1.2\r\n\r\n", 400),
    (b"GET\x01 /ping HTTP/1.1\r\n\r\n", 400),
    # No length can be told from these: what follows, a ping here, is not a request of its own.
    (request("POST", "/start", [("Transfer-Encoding", "gzip")]) + request("GET", "/ping"), 400),
    (request("POST", "/stop", [("Transfer-Encoding", "chunked, gzip")]) + request("GET", "/ping"), 400),
], ids=["100 fields", "101 fields", "65534-byte target", "65535-byte target", "oversized head",
        "malformed field", "unsupported version", "malformed method", "transfer coding without chunked",
        "chunked not the last transfer coding"])
def test_request_head_limits(server, raw, status):
    connection = Connection(server.port)
    reply = connection.send(raw).read_response()
    assert reply.status == status
    if status == 200:
        assert not connection.is_closed(wait=1)
    else:
        assert reply.body == b""
        assert reply.header("content-length") == "0"
        assert connection.is_closed(), "an automatic reply must close the connection"


FOREIGN_HOST = b"Host names other than 127.0.0.1 and localhost are refused"


def raw_head(request_line, *fields):
    return ("\r\n".join([request_line, *fields]) + "\r\n\r\n").encode()


# Which host a request means: one Host field in HTTP/1.1, at most one in HTTP/1.0, and the
# authority of an absolute-form target in place of Host (judged by the web-origin guard as Host is).
HOST_CASES = {
    "HTTP/1.1 with one Host": (raw_head("GET /ping HTTP/1.1", "Host: 127.0.0.1"), 200, None),
    "HTTP/1.1 without Host": (raw_head("GET /ping HTTP/1.1"), 400, b""),
    "HTTP/1.1 with two Hosts": (raw_head("GET /ping HTTP/1.1", "Host: 127.0.0.1", "Host: 127.0.0.1"), 400, b""),
    "HTTP/1.1 with two Hosts, one foreign":
        (raw_head("GET /ping HTTP/1.1", "Host: 127.0.0.1", "host: attacker.example"), 400, b""),
    "HTTP/1.0 without Host": (raw_head("GET /ping HTTP/1.0"), 200, None),
    "HTTP/1.0 with two Hosts": (raw_head("GET /ping HTTP/1.0", "Host: 127.0.0.1", "Host: localhost"), 400, b""),
    "absolute form naming this server":
        (raw_head("GET http://127.0.0.1:{port}/ping HTTP/1.1", "Host: 127.0.0.1:{port}"), 200, None),
    "absolute form naming another host": (
        raw_head("GET http://evil.example:{port}/ping HTTP/1.1", "Host: 127.0.0.1"), 403, FOREIGN_HOST),
    "absolute form naming another host, HTTP/1.0":
        (raw_head("GET http://evil.example/ping HTTP/1.0"), 403, FOREIGN_HOST),
    "absolute form with no path, another host": (
        raw_head("POST http://evil.example:{port} HTTP/1.1", "Host: 127.0.0.1", "Content-Length: 0"), 403,
        FOREIGN_HOST),
}


@pytest.mark.parametrize("name", HOST_CASES)
def test_the_host_a_request_means(server, digest, name):
    raw, status, body = HOST_CASES[name]
    reply = Connection(server.port).send(raw.replace(b"{port}", str(server.port).encode())).read_response()
    assert reply.status == status, reply.body
    assert reply.body == (digest.encode() if body is None else body)


def test_upgrade_to_h2c_is_answered_as_http1(server, digest):
    reply = Connection(server.port).send(request("GET", "/ping", [
        ("Connection", "Upgrade, HTTP2-Settings"), ("Upgrade", "h2c"), ("HTTP2-Settings", "AAMAAABkAAQAAP__")
    ])).read_response()
    assert reply.raw_head.startswith(b"HTTP/1.1 200")
    assert reply.body == digest.encode()


def test_continue_is_sent_only_when_start_reads_its_body(server, digest):
    body = json.dumps({"path": "Z:\\no\\such\\file.exe", "arg": ""}).encode()
    expect = [("Expect", "100-continue"), ("Content-Type", "application/json"), ("Content-Length", str(len(body)))]
    connection = Connection(server.port)
    interim = connection.send(request("POST", "/start", expect)).read_response()
    assert interim.status == 100
    final = connection.send(body).read_response()
    assert final.status == 200
    assert final.body.decode().startswith("The SHA256 hash of the program requesting execution is: . ")

    # An HTTP/1.0 client cannot take an interim reply: its start reads the body without one.
    old_client = Connection(server.port)
    old_client.send(request("POST", "/start", expect, version="HTTP/1.0"))
    old_client.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        old_client.sock.recv(1)  # an interim reply would be here by now
    old_client.sock.settimeout(10)
    old_client.send(body)
    final = old_client.read_response()
    assert final.raw_head.startswith(b"HTTP/1.0 200"), final.raw_head
    assert final.body.decode().startswith("The SHA256 hash of the program requesting execution is: . ")

    # Routes that do not read a body answer at once, without an interim reply.
    for target, headers, status in [("/stop", [], 200), ("/start", [("Content-Type", "text/plain")], 415)]:
        waiting = Connection(server.port)
        reply = waiting.send(request("POST", target, [("Expect", "100-continue"), ("Content-Length", "10")] + headers))
        assert reply.read_response().status == status, target


def test_half_close_drops_the_request_in_flight(server, big_file):
    body = json.dumps({"path": big_file, "arg": ""}).encode()
    connection = Connection(server.port)
    connection.send(request("POST", "/start", [("Content-Type", "application/json")], body))
    connection.sock.shutdown(socket.SHUT_WR)
    assert connection.sock.recv(65536) == b"", "a half-closed request got a reply"


def test_idle_connection_stays_open(server, digest):
    connection = Connection(server.port)
    time.sleep(8)
    assert connection.send(request("GET", "/ping")).read_response().body == digest.encode()


@pytest.mark.parametrize("size, status", [(1 << 20, 200), ((1 << 20) + 1, 413)], ids=["at the limit", "one byte past"])
def test_start_body_is_read_up_to_one_mebibyte(server, size, status):
    # Unknown members are skipped but read: a body far larger than the head limit.
    body = json.dumps({"path": "Z:\\missing.exe", "arg": "a", "padding": ""}).encode()
    body = body[:-2] + b"x" * (size - len(body)) + b'"}'
    assert len(body) == size
    reply = Connection(server.port).send(
        request("POST", "/start", [("Content-Type", "application/json")], body)).read_response()
    assert reply.status == status, reply.body
    if status == 200:
        assert reply.body.startswith(b"The SHA256 hash of the program requesting execution is: . ")
