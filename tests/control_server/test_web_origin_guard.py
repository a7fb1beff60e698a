"""The web-origin guard: requests a web page could send are refused with 403 before routing."""
import h2.events
import pytest

from http1_client import Connection
from http2_client import H2Client

PORT = "{port}"  # stands for the server's own port in the cases below
FROM_WEB_PAGE = b"Requests from web pages are refused"
FOREIGN_HOST = b"Host names other than 127.0.0.1 and localhost are refused"

# (HTTP/1 header fields, or None for a request without Host; status; reason of a 403)
HTTP1_CASES = [
    ([("Host", "127.0.0.1:{port}")], 200, None),
    ([("Host", "127.0.0.1")], 200, None),
    ([("Host", "localhost")], 200, None),
    ([("Host", "LocalHost:{port}")], 200, None),
    (None, 200, None),
    ([("Host", "attacker.example")], 403, FOREIGN_HOST),
    ([("Host", "attacker.example:{port}")], 403, FOREIGN_HOST),
    ([("Host", "127.0.0.1:1")], 403, FOREIGN_HOST),
    ([("Host", "localhost.:{port}")], 403, FOREIGN_HOST),
    ([("Host", "127.0.0.1.nip.io:{port}")], 403, FOREIGN_HOST),
    ([("Host", "[::1]:{port}")], 403, FOREIGN_HOST),
    ([("Host", "127.0.0.1:{port}"), ("Origin", "http://127.0.0.1:{port}")], 403, FROM_WEB_PAGE),
    ([("Host", "127.0.0.1:{port}"), ("Origin", "null")], 403, FROM_WEB_PAGE),
    ([("Host", "127.0.0.1:{port}"), ("origin", "http://attacker.example")], 403, FROM_WEB_PAGE),
]

# (HTTP/2 header fields after :method, :path and :scheme; status; reason of a 403)
HTTP2_CASES = [
    ([(":authority", "127.0.0.1:{port}")], 200, None),
    ([(":authority", "LOCALHOST")], 200, None),
    ([("host", "localhost:{port}")], 200, None),
    # nghttp2 resets a request that names neither (PROTOCOL_ERROR), as it did before the guard.
    ([], "reset", None),
    ([(":authority", "attacker.example:{port}")], 403, FOREIGN_HOST),
    ([(":authority", "127.0.0.1:8080")], 403, FOREIGN_HOST),
    ([(":authority", "127.0.0.1:{port}"), ("host", "attacker.example")], 403, FOREIGN_HOST),
    ([(":authority", "127.0.0.1:{port}"), ("origin", "http://attacker.example")], 403, FROM_WEB_PAGE),
]


def routed(report):
    """What the server's report says reached the routes; its memory figures move on their own."""
    return {route: report[route] for route in ("ping", "start", "stop", "logs")}


def fill(fields, port):
    return [(name, value.format(port=port)) for name, value in fields]


@pytest.mark.parametrize("method, target", [("GET", "/ping"), ("POST", "/stop")])
@pytest.mark.parametrize("fields, status, reason", HTTP1_CASES,
                         ids=[str(c[0]) for c in HTTP1_CASES])
def test_http1_guard(server, digest, method, target, fields, status, reason):
    before = server.report()
    if fields is None:
        raw = f"{method} {target} HTTP/1.0\r\n\r\n".encode()
    else:
        lines = [f"{method} {target} HTTP/1.1"] + [f"{n}: {v}" for n, v in fill(fields, server.port)]
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode()
    reply = Connection(server.port).send(raw).read_response()
    after = server.report()
    assert reply.status == status, reply.body
    if status == 403:
        assert reply.header("content-type") == "text/plain; charset=utf-8"
        assert reply.body == reason
        assert routed(after) == routed(before), "a refused request reached a route"
    else:
        assert reply.body == (digest.encode() if method == "GET" else b"")


@pytest.mark.parametrize("fields, status, reason", HTTP2_CASES, ids=[str(c[0]) for c in HTTP2_CASES])
def test_http2_guard(server, digest, fields, status, reason):
    client = H2Client(server.port)
    client.conn.config.validate_outbound_headers = False  # h2 itself would refuse some of these heads
    stream = client.conn.get_next_available_stream_id()
    client.conn.send_headers(stream, [(":method", "GET"), (":path", "/ping"), (":scheme", "http"),
                                      *fill(fields, server.port)], end_stream=True)
    client.flush()
    if status == "reset":
        client.wait_for(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == stream)
        return
    response, body = client.response(stream)
    assert response[":status"] == str(status)
    if status == 403:
        assert response["content-type"] == "text/plain; charset=utf-8"
        assert body == reason
    else:
        assert body == digest.encode()
