"""Replies of the log (a snapshot of 6 MB each) that their clients do not take: a connection
holds one no longer than its client may still take it."""
import json
import socket
import time

import h2.settings
import pytest

from attacks import CHANGING_LOG, JSON, MIB, h2_client
from http1_client import Connection, request
from orvalink_testing import wait_until

LOG_SIZE = 6_000_000  # the changing log, once full


@pytest.mark.parametrize("version, close", [("HTTP/1.1", [("Connection", "close")]), ("HTTP/1.0", [])],
                         ids=["HTTP/1.1 close", "HTTP/1.0"])
def test_connections_left_open_after_their_last_reply_hold_none_of_it(start_server, core_path, version, close):
    """A connection closing after its reply waits for its client to close too; meanwhile it holds
    nothing of that reply, though the log has changed since and the reply was a snapshot of its
    own."""
    server = start_server().wait_listening()
    body = json.dumps({"path": core_path, "arg": CHANGING_LOG}).encode()
    assert Connection(server.port).send(request("POST", "/start", JSON, body)).read_response().body == b""
    try:
        assert wait_until(lambda: len(Connection(server.port).send(request("GET", "/logs")).read_response().body)
                          > 5 * MIB, timeout=30)
        lingering = []
        for _ in range(12):
            connection = Connection(server.port).send(request("GET", "/logs", close, version=version))
            assert len(connection.read_response().body) > 5 * MIB
            lingering.append(connection)
            time.sleep(0.05)  # the log changes meanwhile
        held = server.report()["held_bytes"]
        # The newest snapshot, and the one that may be on its way
        assert held < 13 * MIB, f"{held / MIB:.1f} MiB held for 12 connections that were answered"
        for connection in lingering:
            connection.close()
    finally:
        Connection(server.port).send(request("POST", "/stop"))


def logs_over_http1(port, requests):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(request("GET", "/logs") * requests)
    return sock


def logs_over_http2(port, requests):
    sock, conn = h2_client(port, receive_buffer=4096)
    # Flow control lets the replies through: only the socket holds them back.
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    conn.increment_flow_control_window(2**31 - 1 - 65535)
    for _ in range(requests):
        conn.send_headers(conn.get_next_available_stream_id(), [(":method", "GET"), (":path", "/logs"),
                                                                (":scheme", "http"), (":authority", "127.0.0.1")],
                          end_stream=True)
    sock.sendall(conn.data_to_send())
    return sock


def read_to_the_end(sock, bytes_per_second=None):
    """What `sock` receives until its end, read at most as fast as `bytes_per_second`."""
    received = 0
    begun = time.monotonic()
    sock.settimeout(60)
    try:
        while chunk := sock.recv(1 << 16):
            received += len(chunk)
            if bytes_per_second:
                time.sleep(max(0.0, received / bytes_per_second - (time.monotonic() - begun)))
    except ConnectionResetError:
        pass
    sock.close()
    return received


@pytest.mark.parametrize("ask, clients, requests, log, reads_on", [
    (logs_over_http1, 1, 2, CHANGING_LOG, False),
    (logs_over_http2, 1, 2, CHANGING_LOG, False),
    (logs_over_http1, 10, 20, CHANGING_LOG, False),
    (logs_over_http2, 10, 4, CHANGING_LOG, False),
    (logs_over_http1, 1, 1, CHANGING_LOG, True),
    (logs_over_http2, 1, 1, CHANGING_LOG, True),
], ids=["HTTP/1.1 reads nothing", "HTTP/2 reads nothing", "HTTP/1.1 x10, some shed, read nothing",
        "HTTP/2 x10, some shed, read nothing", "HTTP/1.1 reads on", "HTTP/2 reads on"])
def test_replies_waiting_on_the_full_socket_of_a_client_that_half_closed(start_server, core_path, ask, clients,
                                                                         requests, log, reads_on):
    """Clients ask for the log (6 MB) and half-close. Those that read nothing have gone: the
    replies that wait for room on their sockets go with them, though the sockets stay open; so do
    the replies of those that the budget closed meanwhile (ten clients of a changing log fill it).
    One that reads on gets every byte, though it half-closed before its reply was made."""
    server = start_server().wait_listening()
    start = request("POST", "/start", JSON, json.dumps({"path": core_path, "arg": log}).encode())
    assert Connection(server.port).send(start).read_response().body == b""
    try:
        logs = lambda: Connection(server.port).send(request("GET", "/logs")).read_response().body
        assert wait_until(lambda: len(logs()) >= LOG_SIZE, timeout=60), "the core's lines never filled the log"
        sockets = [ask(server.port, requests) for _ in range(clients)]
        if not reads_on:
            # The replies wait on the full sockets; ten clients fill the budget. One that reads on
            # half-closes at once, while its snapshot is made.
            time.sleep(0.5 if clients == 1 else 4)
        for sock in sockets:
            sock.shutdown(socket.SHUT_WR)
        if reads_on:
            # Slowly enough that its reply outlasts the looks at waiting writes (6 MB at 300 KB/s
            # takes 20 s): it is served only while its reply goes in pieces that it takes.
            assert read_to_the_end(sockets[0], bytes_per_second=300_000) > requests * LOG_SIZE, \
                "a client that reads on was cut off"
            return
        # Only the newest snapshot stays, for readers to come: the log changes, and each reader
        # here makes a newer one.
        assert wait_until(lambda: logs() and server.report()["held_bytes"] <= 7 * MIB, timeout=60), \
            f"{server.report()['held_bytes']} bytes held for clients that have gone"
        for sock in sockets:
            assert read_to_the_end(sock) < requests * LOG_SIZE, "every reply was sent to a client that had gone"
    finally:
        Connection(server.port).send(request("POST", "/stop")).read_response()
