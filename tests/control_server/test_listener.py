"""The listener: loopback IPv4 only, a clear end when the port is taken, and the test server's
cores ending with it."""
import json
import re
import socket
import struct

import pytest

from attacks import JSON
from http1_client import Connection, request
from orvalink_testing import running_with, wait_until


def test_ipv6_loopback_is_refused(server):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("::1", server.port), timeout=10)


def test_port_taken_ends_the_server_with_the_binding_error(start_server):
    with socket.socket() as holder:
        # Lets the holder take the port despite connections of earlier tests in TIME_WAIT.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        second = start_server(port)
        status = second.wait_exit()
        assert status != 0
        assert re.fullmatch(
            rf"error binding to 127\.0\.0\.1:{port}: error creating server listener: \S.* \(os error 10048\)\n",
            second.error_output()), second.error_output()


def test_accept_loop_goes_on_after_a_failure(start_server, digest):
    # The accept loop meets an exception at its second connection (the first is wait_listening's).
    server = start_server(None, "--fail-accept", "2").wait_listening()
    assert Connection(server.port).is_closed(), "the connection that met the failure was served"
    reply = Connection(server.port).send(request("GET", "/ping")).read_response()
    assert (reply.status, reply.body) == (200, digest.encode())
    assert server.process.poll() is None


def test_a_lost_worker_thread_ends_the_server_rather_than_leave_it_deaf(start_server):
    # A worker ends, unwinding nothing, at the second connection (the first is wait_listening's).
    server = start_server(None, "--end-worker", "2").wait_listening()
    socket.create_connection(("127.0.0.1", server.port), timeout=10).close()
    assert server.wait_exit(timeout=30) == 1
    assert server.error_output() == "control server: a worker thread ended\n"


@pytest.mark.parametrize("count", [1, 50, 1000])
@pytest.mark.parametrize("sent", [b"", b"GET /ping HTTP/1.1\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"],
                         ids=["nothing", "half an HTTP/1 head", "the HTTP/2 preface"])
def test_connections_reset_before_they_are_accepted_never_pause_the_listener(start_server, digest, count, sent):
    server = start_server().wait_listening()
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as aborted:
            if sent:
                aborted.sendall(sent)
            aborted.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # RST on close
    reply = Connection(server.port, timeout=30).send(request("GET", "/ping")).read_response()
    assert (reply.status, reply.body) == (200, digest.encode())
    assert server.report()["accept_pauses"] == 0, server.error_output()


def test_the_test_server_ends_the_cores_it_started_when_it_ends(start_server, core_path):
    server = start_server().wait_listening()
    marker = f"core of the test server on port {server.port}"
    body = json.dumps({"path": core_path, "arg": f"script:line={marker};forever"}).encode()
    reply = Connection(server.port).send(request("POST", "/start", JSON, body)).read_response()
    assert (reply.status, reply.body) == (200, b"")
    assert wait_until(lambda: running_with(marker) == 1, timeout=30), "the core never ran"
    server.stop()
    assert wait_until(lambda: running_with(marker) == 0, timeout=30), "the core outlived its test server"
