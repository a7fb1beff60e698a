"""Cleartext HTTP/2 with prior knowledge: curl, nghttp and frame-level cases with python-h2."""
import json
import socket
import subprocess

import h2.events
import h2.settings
import hpack
import hyperframe.frame as frames

from http2_client import H2Client

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def test_settings_are_announced(server):
    client = H2Client(server.port)
    changed = client.wait_for(lambda e: isinstance(e, h2.events.RemoteSettingsChanged)).changed_settings
    values = {code: setting.new_value for code, setting in changed.items()}
    assert values[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] == 1048576
    assert values[h2.settings.SettingCodes.MAX_FRAME_SIZE] == 16384
    assert values[h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE] == 16777216
    assert h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS not in values
    window = client.wait_for(lambda e: isinstance(e, h2.events.WindowUpdated) and e.stream_id == 0)
    assert window.delta == 1048576 - 65535


def test_routes_answer_as_over_http1(server, digest):
    client = H2Client(server.port)
    not_allowed = b"HTTP method not allowed"
    cases = [
        ("GET", "/ping", b"", (), "200", digest.encode()),
        ("GET", "/ping/extra?x=1", b"", (), "200", digest.encode()),
        ("POST", "/ping", b"", (), "405", not_allowed),
        ("POST", "/start", b"{}", [("content-type", "text/plain")], "415",
         b"The request's content-type is not supported"),
        ("POST", "/stop", b"ignored", (), "200", b""),
    ]
    for method, path, body, headers, status, expected in cases:
        stream = client.request(method, path, body, headers)
        response, received = client.response(stream)
        assert (response[":status"], received) == (status, expected), path
        assert response["content-type"] == "text/plain; charset=utf-8"
        assert response["content-length"] == str(len(expected))
        assert "date" in response

    # HEAD is not GET: 405, whose length is announced but whose body is not sent.
    response, received = client.response(client.request("HEAD", "/ping"))
    assert (response[":status"], response["content-length"], received) == ("405", str(len(not_allowed)), b"")


def test_streams_of_one_connection_are_answered_independently(server, digest, big_file):
    client = H2Client(server.port)
    slow = client.request("POST", "/start", json.dumps({"path": big_file, "arg": ""}).encode(),
                          [("content-type", "application/json")])
    fast = client.request("GET", "/ping")
    first = client.wait_for(lambda e: isinstance(e, h2.events.ResponseReceived))
    assert first.stream_id == fast, "ping waited for a start that was still hashing"
    assert client.response(fast)[1] == digest.encode()
    _, refusal = client.response(slow)
    assert refusal.startswith(b"The SHA256 hash of the program requesting execution is: ")


def read_frames(sock, until_stream_ends=()):
    """Frames from the server until every stream in `until_stream_ends` has ended or the connection closes."""
    pending, seen, waiting = b"", [], set(until_stream_ends)
    while waiting:
        while len(pending) < 9 or len(pending) < 9 + int.from_bytes(pending[:3], "big"):
            chunk = sock.recv(65536)
            if not chunk:
                return seen, True
            pending += chunk
        frame, length = frames.Frame.parse_frame_header(memoryview(pending[:9]))
        frame.parse_body(memoryview(pending[9:9 + length]))
        pending = pending[9 + length:]
        seen.append(frame)
        if "END_STREAM" in frame.flags:
            waiting.discard(frame.stream_id)
    return seen, False


def test_oversized_header_list_gets_431_and_the_connection_goes_on(server, digest):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=120)
    encoder, decoder = hpack.Encoder(), hpack.Decoder()
    decoder.max_header_list_size = 1 << 30
    big = [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1")]
    big += [(f"x-pad-{i}", "a" * 60000) for i in range(290)]  # about 17.4 MB, over 16 MiB
    block = encoder.encode(big, huffman=False)
    out = PREFACE + frames.SettingsFrame(0).serialize()
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out += frames.HeadersFrame(1, data=pieces[0], flags=["END_STREAM"] if len(pieces) > 1 else
                               ["END_STREAM", "END_HEADERS"]).serialize()
    for index, piece in enumerate(pieces[1:], start=1):
        flags = ["END_HEADERS"] if index == len(pieces) - 1 else []
        out += frames.ContinuationFrame(1, data=piece, flags=flags).serialize()
    small = encoder.encode([(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1")])
    out += frames.HeadersFrame(3, data=small, flags=["END_STREAM", "END_HEADERS"]).serialize()
    sock.sendall(out)

    seen, closed = read_frames(sock, until_stream_ends={1, 3})
    assert not closed, "the connection ended"
    statuses = {}
    for frame in seen:
        if isinstance(frame, frames.HeadersFrame):
            statuses[frame.stream_id] = dict(decoder.decode(frame.data))[":status"]
    assert statuses == {1: "431", 3: "200"}
    body = b"".join(f.data for f in seen if isinstance(f, frames.DataFrame) and f.stream_id == 3)
    assert body == digest.encode()


def test_protocol_error_ends_only_that_connection(server, digest):
    bystander = H2Client(server.port)
    broken = socket.create_connection(("127.0.0.1", server.port), timeout=60)
    # DATA on stream 0 is a connection error (written by hand: hyperframe refuses to make it).
    data_on_stream_zero = bytes([0, 0, 1, 0, 0, 0, 0, 0, 0]) + b"x"
    broken.sendall(PREFACE + frames.SettingsFrame(0).serialize() + data_on_stream_zero)
    seen, closed = read_frames(broken, until_stream_ends={0})
    assert closed
    assert any(isinstance(f, frames.GoAwayFrame) for f in seen)
    stream = bystander.request("GET", "/ping")
    assert bystander.response(stream)[1] == digest.encode()


def test_nghttp_and_curl_reach_every_route(server, digest, core_path):
    url = f"http://127.0.0.1:{server.port}"
    ping = subprocess.run(["nghttp", f"{url}/ping"], capture_output=True, timeout=60)
    assert ping.stdout == digest.encode()

    def curl(*args):
        return subprocess.run(["curl", "-s", "--http2-prior-knowledge", *args], capture_output=True,
                              timeout=60).stdout

    start = json.dumps({"path": core_path, "arg": "script:line=hello over h2"})
    assert curl("-H", "Content-Type: application/json", "-d", start, f"{url}/start") == b""
    logs = b""
    for _ in range(100):
        logs = curl(f"{url}/logs")
        if b"hello over h2\n" in logs:
            break
    assert b"hello over h2\n" in logs
    assert curl("-X", "POST", f"{url}/stop") == b""
