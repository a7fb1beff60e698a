"""A core whose standard error outlives it cannot make the helper keep a thread per start."""
import time

from attacks import wine_threads
from http1_client import Connection, request
from orvalink_testing import wait_until
from test_start_lanes import start

MAX_CAPTURES = 8  # kMaxCaptures
STARTS = 3 * MAX_CAPTURES
HEIR_MS = 90_000  # the heirs outlive the test, and end by themselves


def logs(port):
    return Connection(port).send(request("GET", "/logs")).read_response().body.decode()


def test_starts_of_a_core_that_leaves_its_standard_error_open_hold_a_bounded_number_of_threads(start_server, core_path):
    helper = start_server().wait_listening()
    port = helper.port
    assert start(port, core_path, "script:line=warm") == ""
    assert wait_until(lambda: "warm\n" in logs(port), timeout=30)
    Connection(port).send(request("POST", "/stop")).read_response()
    time.sleep(1)
    before = wine_threads(port)

    # Each start ends the core before it, but not its heir, which keeps that core's pipe open.
    for n in range(1, STARTS + 1):
        assert start(port, core_path, f"script:heir={HEIR_MS};line=core {n}") == ""
        assert wait_until(lambda: f"core {n}\n" in logs(port), timeout=30), f"core {n} was not captured"

    # Lanes' threads end when idle; what may stay is one thread per capture still reading.
    assert wait_until(lambda: wine_threads(port) <= before + MAX_CAPTURES, timeout=30), \
        f"{wine_threads(port) - before} threads more than before {STARTS} starts"

    # The newest captures still read: their heirs' pipes are open, and a core started now is heard.
    assert start(port, core_path, "script:line=after") == ""
    assert wait_until(lambda: "after\n" in logs(port), timeout=30)
    assert logs(port).endswith("after\n")
