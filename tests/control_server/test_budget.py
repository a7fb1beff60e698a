"""What all callers together can make the control server hold: one budget, the biggest holders
paying, and a start of the genuine core that no other caller's starts hold up."""
import collections
import json
import socket
import struct
import threading
import time

import h2.events
import h2.exceptions
import pytest

from attacks import (ALMOST, CHANGING_LOG, EMPTY_SETTINGS, JSON, MIB, PREFACE, UNENDED_BIG_HEAD, Http2PingWatch,
                     PingWatch, closed_by_service, http1_big_heads, http1_stalled_bodies, http1_unfinished_heads,
                     http1_unread_logs, http2_answered_then_starting, http2_indexed_header_bombs,
                     http2_start_bodies, http2_stalled_bodies, raise_descriptor_limit, start_callers, timed_genuine_start)
from http1_client import Connection, request
from http2_client import H2Client
from orvalink_testing import wait_until

BUDGET = 64 * MIB  # kHeldBytesLimit
# What an open HTTP/2 session may hold between its requests: its base, nghttp2's frame buffers and
# tables, and its read buffer.
HTTP2_SESSION = 64 * 1024
# What the server may grow by beside the budget, however many connections: what a connection
# costs is charged to it, so this is the heap's slack and what the charges round off
# (docs/bounds.md).
FIXED_OVERHEAD = 32 * MIB
# What the heap may keep once the callers have gone, for the next flood to reuse: at most what the
# peak's bound let it give out (11,500 connections that each held a head leave about 62 MiB).
# What callers held is asked of the budget, which must be empty.
HEAP_KEEPS = BUDGET + FIXED_OVERHEAD


def wait_for_held_bytes(server, at_most, timeout=60):
    assert wait_until(lambda: server.report()["held_bytes"] <= at_most, timeout=timeout), \
        f"the server still holds {server.report()['held_bytes']} bytes for callers that have gone"


def held_within_budget(server, digest, attack, count, left_behind=0, held_at_most=BUDGET):
    """Runs `attack` against `server` while the application pings it, on fresh HTTP/1.1
    connections and on one HTTP/2 connection that stays open, and checks what the server held:
    the budget's bytes (at most `held_at_most`), its working set, and what stays once the callers
    have gone."""
    before = server.report()
    watches = {"HTTP/1.1": PingWatch(server.port, digest), "HTTP/2": Http2PingWatch(server.port, digest)}
    for watch in watches.values():
        watch.start()
    sockets = attack(server.port, count)
    time.sleep(3)
    during = server.report()
    for sock in sockets:
        sock.close()
    # The server learns that they have gone once it reads to their end, or it closes the
    # connections that waited too long for room to read. The application's HTTP/2 session stays.
    wait_for_held_bytes(server, left_behind + HTTP2_SESSION)
    pings = {protocol: watch.stop() for protocol, watch in watches.items()}
    # What stays is the heap's slack, not what the callers made the server hold. Connections that
    # have given their charges back may still be ending, their memory still in the working set:
    # they get a few seconds to go.
    wait_until(lambda: server.report()["working_set"] - before["working_set"] < HEAP_KEEPS, timeout=10,
               interval=0.5)
    after = server.report()
    growth = after["peak_working_set"] - before["peak_working_set"]
    bound = BUDGET + FIXED_OVERHEAD
    left = after["working_set"] - before["working_set"]
    print(f"{attack.__name__} x{count}: peak +{growth / MIB:.1f} MiB (bound {bound / MIB:.1f}), "
          f"held {during['held_bytes'] / MIB:.1f} MiB, afterwards +{left / MIB:.1f} MiB; ping " +
          ", ".join(f"{protocol} p50 {p50 * 1000:.0f} ms p99 {p99 * 1000:.0f} ms max {worst * 1000:.0f} ms"
                    for protocol, (p50, p99, worst) in pings.items()))
    assert during["held_bytes"] <= held_at_most, f"{attack.__name__} made the server hold " \
        f"{during['held_bytes'] / MIB:.1f} MiB"
    assert growth < bound, f"{count} callers grew the server by {growth / MIB:.1f} MiB"
    assert left < HEAP_KEEPS, f"{left / MIB:.1f} MiB stayed after the callers went"
    assert Connection(server.port).send(request("GET", "/ping")).read_response().body == digest.encode()


@pytest.mark.parametrize("attack, count", [
    (http1_stalled_bodies, 200), (http1_stalled_bodies, 1000),
    (http2_stalled_bodies, 50), (http2_stalled_bodies, 200),
    (http1_big_heads, 200), (http1_big_heads, 1000),
], ids=["HTTP/1.1 bodies x200", "HTTP/1.1 bodies x1000", "HTTP/2 bodies x50 x8", "HTTP/2 bodies x200 x8",
        "HTTP/1.1 heads x200", "HTTP/1.1 heads x1000"])
def test_stalled_requests_hold_no_more_than_the_budget(start_server, digest, attack, count):
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    held_within_budget(server, digest, attack, count)


def test_thousands_of_unfinished_heads_hold_no_more_than_the_budget(start_server, digest):
    """11,500 connections each hold an unfinished head of 15 KB: each costs its read buffer and its
    base, all of it charged, so that together they are shed like any other holders."""
    raise_descriptor_limit(16000)
    server = start_server().wait_listening()
    held_within_budget(server, digest, http1_unfinished_heads, 11500)


def test_thousands_of_callers_that_each_ask_once_at_the_same_moment_are_all_answered(start_server, digest):
    """10,000 connections open, and then each asks /ping at once: a connection holds no read
    buffer before its first bytes, and then room for what they are, so that their bases and pings
    together stay under the overfull mark and none of them is shed."""
    raise_descriptor_limit(16000)
    server = start_server().wait_listening()
    sockets = [socket.create_connection(("127.0.0.1", server.port), timeout=60) for _ in range(10000)]
    try:
        ping = request("GET", "/ping")
        for sock in sockets:
            sock.sendall(ping)
        replies = collections.Counter()
        for sock in sockets:
            received = b""
            try:
                while not received.endswith(digest.encode()) and (chunk := sock.recv(4096)):
                    received += chunk
            except OSError as error:
                received = repr(error).encode()
            replies[received.split(b"\r\n", 1)[0] if received.endswith(digest.encode()) else received[:60]] += 1
        assert replies == {b"HTTP/1.1 200 OK": 10000}, f"not every caller was answered: {replies.most_common(4)}"
    finally:
        for sock in sockets:
            sock.close()


def test_header_blocks_are_charged_what_the_head_keeps_of_them(start_server, digest):
    """200 unfinished header blocks that each decode to 13 MB of one field named by its index
    hold no more than their sessions: routing keeps none of the field."""
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    held_within_budget(server, digest, http2_indexed_header_bombs, 200, held_at_most=200 * HTTP2_SESSION)


def test_unread_replies_of_a_changing_log_hold_no_more_than_the_budget(start_server, digest, core_path):
    """Each change of the log makes a new snapshot of its entries (6 MB here); readers that leave
    their replies unread hold the entries that made way in the log since, which weigh on them:
    past the overfull mark, the readers of the oldest snapshots go first."""
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    body = json.dumps({"path": core_path, "arg": CHANGING_LOG}).encode()
    assert Connection(server.port).send(request("POST", "/start", JSON, body)).read_response().body == b""
    try:
        # The newest snapshot stays charged for readers to come.
        held_within_budget(server, digest, http1_unread_logs, 500, left_behind=7 * MIB)
    finally:
        Connection(server.port).send(request("POST", "/stop"))


def read_streams(client, streams):
    """The bodies of `streams` on `client`, each read to its end, the credit of what came given
    back as it comes."""
    bodies = {stream: b"" for stream in streams}
    ended = set()
    while ended != streams:
        for event in client.pump():
            if isinstance(event, h2.events.DataReceived):
                client.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
        client.flush()
    return bodies


def test_the_application_reading_the_log_over_http2_reads_on_while_the_budget_is_tight(start_server, digest,
                                                                                        core_path):
    """2,000 unfinished heads hold the budget past its tight mark; meanwhile the application's HTTP/2 connection reads the log (6 MB) and pings, two
    streams at a time, for longer than a connection made to wait for room may wait. The snapshot
    its reply sends is shared: making it wait would give none of it back, so it is never made to."""
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    body = json.dumps({"path": core_path, "arg": CHANGING_LOG}).encode()
    assert Connection(server.port).send(request("POST", "/start", JSON, body)).read_response().body == b""
    readers = []
    try:
        time.sleep(3)  # the log is long by now
        readers = http1_unfinished_heads(server.port, 2000)
        wait_until(lambda: server.report()["held_bytes"] > BUDGET // 2, timeout=30, interval=0.5)
        tight = server.report()["held_bytes"]
        assert tight > BUDGET // 2, f"the budget is not tight ({tight / MIB:.1f} MiB): the test proves nothing"
        # The application's client keeps HTTP/2's default windows, and gives credit back as it reads.
        application = H2Client(server.port)
        deadline = time.monotonic() + 8
        logs = 0
        while time.monotonic() < deadline:
            log, ping = application.request("GET", "/logs"), application.request("GET", "/ping")
            bodies = read_streams(application, {log, ping})
            assert bodies[ping] == digest.encode()
            assert len(bodies[log]) > 64 * 1024
            logs += 1
            time.sleep(0.1)
        print(f"{logs} reads of the log while the budget held {tight / MIB:.1f} MiB")
    finally:
        for sock in readers:
            sock.close()
        Connection(server.port).send(request("POST", "/stop"))


def test_the_application_reading_a_log_that_changes_goes_after_callers_that_hold_more(start_server, digest,
                                                                                        core_path):
    """The core writes all the time, so each read of the log is a snapshot of its own, which the log
    lets go of as it changes. Callers stall start bodies and open idle sessions past the overfull
    mark, leave replies of the log unread and read it again and again, while the application
    reads the log whole and pings on its HTTP/2 connection: its reply shares the entries it sends
    with the log, so it holds next to nothing of its own, and it is never shed."""
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    body = json.dumps({"path": core_path, "arg": CHANGING_LOG}).encode()
    assert Connection(server.port).send(request("POST", "/start", JSON, body)).read_response().body == b""
    application = None
    callers = []
    try:
        time.sleep(3)  # the log is long by now
        before = server.report()
        application = H2Client(server.port)
        done, failures, reads = threading.Event(), [], []

        def read_the_log():
            try:
                while not done.is_set():
                    log, ping = application.request("GET", "/logs"), application.request("GET", "/ping")
                    bodies = read_streams(application, {log, ping})
                    application.events.clear()
                    if bodies[ping] != digest.encode() or len(bodies[log]) < 64 * 1024:
                        failures.append(f"ping {bodies[ping][:80]!r}, log of {len(bodies[log])} bytes")
                    reads.append(len(bodies[log]))
                    done.wait(0.2)
            except (OSError, h2.exceptions.ProtocolError) as error:
                failures.append(f"the connection was lost: {error!r}")

        def others_read_the_log():
            # Each of their reads makes a newer snapshot than the application's.
            while not done.is_set():
                try:
                    Connection(server.port).send(request("GET", "/logs")).read_response()
                except OSError:
                    pass

        readers = [threading.Thread(target=task, daemon=True) for task in [read_the_log] + [others_read_the_log] * 4]
        for reader in readers:
            reader.start()
        callers += http1_unread_logs(server.port, 100, requests=4)
        # Bodies hold the budget at its tight mark; idle sessions, each small, take it past overfull.
        callers += http1_stalled_bodies(server.port, 40)
        for _ in range(1000):
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(PREFACE + EMPTY_SETTINGS)
            callers.append(sock)
        time.sleep(3)
        done.set()
        for reader in readers:
            reader.join(timeout=60)
        shed = sum(closed_by_service(sock) for sock in callers)
        growth = server.report()["peak_working_set"] - before["peak_working_set"]
        print(f"{len(reads)} reads of the log; {shed} of {len(callers)} callers shed; peak +{growth / MIB:.1f} MiB")
        assert shed > 0, "the budget never passed the overfull mark: the test proves nothing"
        assert not failures, f"the application failed: {failures[:3]}"
        assert len(reads) >= 5, f"the application read the log {len(reads)} times"
        assert growth < BUDGET + FIXED_OVERHEAD, f"the server grew by {growth / MIB:.1f} MiB"
    finally:
        for sock in callers:
            sock.close()
        if application:
            application.sock.close()
        Connection(server.port).send(request("POST", "/stop"))


def test_connections_stalled_in_a_start_body_make_room_for_fresh_ones(start_server, digest):
    """Past the connection limit, connections whose start bodies stall are quiet, not busy: the
    quietest of them is closed for each fresh connection, which is served."""
    server = start_server().wait_listening()
    keep = raise_descriptor_limit(16000) - 2000
    head = request("POST", "/start", JSON)[:-2] + b"Content-Length: 100\r\n\r\n{\"path\":"
    stalled = []
    for number in range(min(12500, keep)):
        sock = socket.create_connection(("127.0.0.1", server.port), source_address=(f"127.0.0.{number % 8 + 2}", 0))
        sock.sendall(head)
        stalled.append(sock)
    refused = 0
    for _ in range(120):
        try:
            reply = Connection(server.port, timeout=30).send(request("GET", "/ping")).read_response()
            refused += reply.body != digest.encode()
        except OSError:
            refused += 1
    for sock in stalled:
        sock.close()
    assert refused == 0, f"{refused} of 120 fresh connections were not served"


def test_idle_http2_connections_past_the_overfull_mark_are_shed_before_a_served_one(start_server, digest):
    """Idle HTTP/2 sessions are charged all they hold (about 44 KB each: nghttp2's buffers and
    tables, a read buffer and the connection's base): 7,000 pass the overfull mark many times over. Those never answered go first; the application's connection, answered once
    and idle since (the quietest of all, and a little heavier than each), stays and is served."""
    raise_descriptor_limit(9000)
    server = start_server().wait_listening()
    application = H2Client(server.port)
    assert application.response(application.request("GET", "/ping"))[1] == digest.encode()
    flood = []
    try:
        for _ in range(7000):
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(PREFACE + EMPTY_SETTINGS)
            flood.append(sock)
        for sock in flood:
            sock.settimeout(60)
            assert sock.recv(65536), "an idle session was refused"  # the server's SETTINGS came
        # The charges past the overfull mark shed the biggest holders, then those never answered.
        for _ in range(2):
            assert application.response(application.request("GET", "/ping"))[1] == digest.encode()
        assert wait_until(lambda: server.report()["held_bytes"] <= BUDGET * 3 // 4, timeout=30), \
            "the flood was not shed back under the overfull mark"
        shed = sum(closed_by_service(sock) for sock in flood)
        assert shed > 0, "the flood never passed the overfull mark: the test proves nothing"
        assert application.response(application.request("GET", "/ping"))[1] == digest.encode()
        print(f"{shed} of {len(flood)} idle HTTP/2 connections shed")
    finally:
        for sock in flood:
            sock.close()
        application.sock.close()


def test_callers_answered_once_that_keep_a_start_queued_go_before_the_application(start_server, digest, huge_file):
    """700 HTTP/2 connections each get a ping answered and then keep a start queued behind the
    refusal lane (each charged about 44 KB, as the application's connection is). Then 1,000 more
    come, past the overfull mark. The application has two connections open from before: one pings
    every second, the other asked once and is quiet until the end. A request in flight shields
    none of the callers, and however recently they were answered, they came after the
    application's connections and go first."""
    raise_descriptor_limit(9000)
    server = start_server().wait_listening()
    application = Http2PingWatch(server.port, digest)
    application.start()
    quiet = H2Client(server.port)
    assert quiet.response(quiet.request("GET", "/ping"))[1] == digest.encode()
    flood = http2_answered_then_starting(server.port, 700, huge_file)
    try:
        assert server.report()["held_bytes"] <= BUDGET * 3 // 4, "the first callers alone passed the overfull mark"
        flood += http2_answered_then_starting(server.port, 1000, huge_file)
        assert wait_until(lambda: server.report()["held_bytes"] <= BUDGET * 3 // 4, timeout=30), \
            "the flood was not shed back under the overfull mark"
        time.sleep(3)  # pings while the lane's queue stays
        shed = sum(closed_by_service(sock) for sock in flood)
        assert shed > 0, "the flood never passed the overfull mark: the test proves nothing"
        assert quiet.response(quiet.request("GET", "/ping"))[1] == digest.encode(), \
            "the quiet connection of the application was shed"
        p50, p99, worst = application.stop()
        print(f"{shed} of {len(flood)} HTTP/2 connections with a start queued shed; the application's ping "
              f"p50 {p50 * 1000:.0f} ms p99 {p99 * 1000:.0f} ms max {worst * 1000:.0f} ms")
    finally:
        application.done.set()
        quiet.sock.close()
        for sock in flood:
            sock.close()


@pytest.fixture(scope="module")
def huge_file(tmp_path_factory):
    """4 GiB of zeros, sparse: no disk space, all of it to hash, and not the core's size."""
    from conftest import windows_path
    path = tmp_path_factory.mktemp("huge") / "huge.bin"
    with open(path, "wb") as out:
        out.truncate(4 << 30)
    return windows_path(path)


@pytest.mark.parametrize("callers", [64, 1000])
def test_starts_of_huge_files_never_hold_up_the_genuine_core(start_server, core_path, huge_file, callers):
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    others = start_callers(server.port, callers, huge_file)
    time.sleep(2)  # every lane that can hash is hashing
    reply, started, stopped = timed_genuine_start(server.port, core_path)
    assert (reply.status, reply.body) == (200, b""), reply.body
    for sock in others:
        sock.close()
    print(f"{callers} callers hashing: start {started:.2f} s, stop {stopped:.2f} s")
    assert started < 5, f"the genuine core took {started:.1f} s to start behind {callers} huge files"
    assert stopped < 1, f"stop took {stopped:.1f} s"


def test_starts_left_on_a_busy_lane_by_callers_that_went_hold_no_more_than_the_budget(start_server, digest, tmp_path):
    """A start waits on its lane with what it read (here an argument of almost 1 MiB) until a
    thread takes it, even once its caller has gone: it stays charged until then. Waves of
    connections that send such starts and go, while eight huge files hold the lane, find the
    budget full rather than the memory unbounded."""
    from conftest import windows_path
    raise_descriptor_limit(4096)
    server = start_server().wait_listening()
    huge, other = tmp_path / "huge.bin", tmp_path / "other.exe"
    with open(huge, "wb") as out:
        out.truncate(64 << 30)  # sparse: the lane hashes it for the whole test
    other.write_bytes(b"MZ not the core")
    prefix = json.dumps({"path": windows_path(other), "arg": ""})[:-2].encode()
    body = prefix + b"a" * (ALMOST - len(prefix) - 2) + b'"}'

    def waves(port, count):
        hashing = start_callers(port, 8, windows_path(huge))  # each its own caller: the lane is theirs
        time.sleep(1)
        for _ in range(count // 6):
            for sock in http2_start_bodies(port, 6, body):
                sock.close()
        return hashing

    held_within_budget(server, digest, waves, 30)


def test_requests_pipelined_by_callers_that_reset_are_not_served(start_server):
    """A caller that queues requests and resets its connection leaves nothing to serve: the
    server stops at the first reply it cannot send."""
    server = start_server().wait_listening()
    pipelined = request("GET", "/ping") * 2000
    callers = []
    for _ in range(50):
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        try:
            sock.send(pipelined)
        except BlockingIOError:
            pass
        callers.append(sock)
    time.sleep(1)
    for sock in callers:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
        sock.close()
    time.sleep(2)
    settled = server.report()["ping"]
    time.sleep(3)
    later = server.report()["ping"]
    assert later - settled < 100, f"{later - settled} pings of callers that had reset were still served"


def test_a_connection_answered_keeps_only_the_usual_room_for_its_next_request(start_server, digest):
    """A big head grows its connection's buffer; once answered, the connection waits for its next
    request with the usual room, and what it already has of that request is kept."""
    server = start_server().wait_listening()
    big = UNENDED_BIG_HEAD + b"\r\n"
    connections = [Connection(server.port) for _ in range(20)]
    for connection in connections:
        connection.send(big + request("GET", "/ping"))  # the second waits in the buffer
        assert connection.read_response().body == digest.encode()
        assert connection.read_response().body == digest.encode()
    # 20 buffers grown to 512 KiB would hold 10 MiB; what each keeps is its own first 16 KiB.
    held = server.report()["held_bytes"]
    assert held <= 20 * 16 * 1024, f"idle connections hold {held / MIB:.1f} MiB"
    for connection in connections:
        assert connection.send(request("GET", "/ping")).read_response().body == digest.encode()
