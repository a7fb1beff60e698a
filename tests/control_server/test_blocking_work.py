"""Starts that take long never keep the server from answering the quick routes."""
import concurrent.futures
import json
import time

from http1_client import Connection, request

SLOW_STARTS = 16  # more than the server has connection workers on any machine we run on


def test_ping_and_logs_answer_while_slow_starts_are_in_flight(server, digest, big_file):
    body = json.dumps({"path": big_file, "arg": ""}).encode()

    def slow_start():
        reply = Connection(server.port, timeout=300).send(
            request("POST", "/start", [("Content-Type", "application/json")], body)).read_response()
        return reply.body.decode()

    with concurrent.futures.ThreadPoolExecutor(SLOW_STARTS) as pool:
        starts = [pool.submit(slow_start) for _ in range(SLOW_STARTS)]
        time.sleep(0.5)  # every start is on the server, hashing or waiting to hash
        for route, expected in (("/ping", digest.encode()), ("/logs", None)):
            reply = Connection(server.port).send(request("GET", route)).read_response()
            assert reply.status == 200, route
            if expected is not None:
                assert reply.body == expected
            finished = sum(start.done() for start in starts)
            assert finished == 0, f"{route} was answered only after {finished} slow starts"
        for start in starts:
            assert start.result().startswith("The SHA256 hash of the program requesting execution is: ")
