"""However many callers start the genuine core at once, a newcomer's start and stop are answered
at once, the newest start's core is the one that runs, and the helper's threads stay bounded."""
import json
import time

import pytest

from attacks import GenuineStarters, wine_threads
from http1_client import Connection, request
from orvalink_testing import running_with, wait_until

JSON = [("Content-Type", "application/json")]
# Threads the helper may run besides its workers and its own few: the start and refusal lanes'
# 4 + 2, the core slot's 1, 8 captures, and the watch of replies waiting on full sockets.
THREAD_BOUND = 16


@pytest.fixture(scope="module")
def helper(start_server):
    return start_server().wait_listening()


@pytest.fixture(scope="module")
def idle_threads(helper):
    """The helper's threads before its first request: no lane or capture has a thread yet."""
    return wine_threads(helper.port)


def timed(port, method, target, body=b""):
    began = time.monotonic()
    reply = Connection(port, timeout=60).send(request(method, target, JSON if body else (), body)).read_response()
    return time.monotonic() - began, reply


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("count", [10, 100, 1000])
def test_a_newcomers_start_and_stop_are_answered_at_once_however_many_callers_start_the_core(
        helper, idle_threads, core_path, count, protocol):
    port = helper.port
    marker = f"starter of {protocol} x{count} on {port}"
    starters = GenuineStarters(port, core_path, count, protocol, marker)
    starters.start()
    threads = []
    try:
        # Every starter has been served and is back, and the lanes and the core slot are full of
        # their starts: the newcomer is the only caller that the start lane has not served yet.
        assert wait_until(lambda: starters.callers_answered == count, timeout=120), \
            f"{starters.callers_answered} of {count} starters were answered: {starters.failures[:3]}"
        threads.append(wine_threads(port))
        newest = f"newcomer of {protocol} x{count} on {port}"
        start_seconds, started = timed(port, "POST", "/start",
                                       json.dumps({"path": core_path, "arg": f"script:line={newest};forever"}).encode())
        threads.append(wine_threads(port))
        stop_seconds, stopped = timed(port, "POST", "/stop")
        threads.append(wine_threads(port))
    finally:
        starters.stop()
    assert (started.status, started.body) == (200, b""), started.body
    assert (stopped.status, stopped.body) == (200, b"")
    assert start_seconds < 5, f"the newcomer's start waited {start_seconds:.1f} s behind {count} starters"
    assert stop_seconds < 1, f"the newcomer's stop waited {stop_seconds:.1f} s behind {count} starters"
    assert max(threads) - idle_threads <= THREAD_BOUND, \
        f"the helper ran {max(threads) - idle_threads} threads more than when idle: {threads}"
    assert not starters.failures, f"{len(starters.failures)} of the starters' starts failed: {starters.failures[:3]}"

    # With the starters gone, the newest start's core is the one that runs, and only it.
    last = f"last of {protocol} x{count} on {port}"
    _, reply = timed(port, "POST", "/start", json.dumps({"path": core_path, "arg": f"script:line={last};forever"}).encode())
    assert (reply.status, reply.body) == (200, b"")
    assert wait_until(lambda: running_with(f" on {port}") == 1 and running_with(last) == 1, timeout=30), \
        f"{running_with(f' on {port}')} cores run, {running_with(last)} of them the newest start's"
    timed(port, "POST", "/stop")
