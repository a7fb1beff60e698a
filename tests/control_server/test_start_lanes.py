"""Starts cannot hold up the application, outlive their callers, add arguments to the core's
command line, pass Windows' command-line limit, or have a folder on their way renamed."""
import json
import os
import pathlib
import select
import socket
import struct
import subprocess
import sys
import time

import h2.events
import h2.settings
import pytest

from attacks import h2_client, http2_start_callers, look_alikes
from conftest import BIN, PREFIX, WINE_RUN, windows_path
from http1_client import Connection, request
from orvalink_testing import drive_c_path, genuine_copy, wait_until
from http2_client import H2Client

JSON = [("Content-Type", "application/json")]
REFUSED = "The SHA256 hash of the program requesting execution is: "
HUGE = 8 << 30  # far more than the helper can hash while a test waits
CALLERS = 4
REFUSAL_THREADS = 2  # kMaxRefusalsInFlight: of the callers' starts, these many hash at once
TICKS = os.sysconf("SC_CLK_TCK")
LOG_ENTRIES = 100  # the newest entries GET /logs shows


def refusal(computed, digest):
    return f"{REFUSED}{computed}. The helper program only allows execution of applications with the SHA256 hash: {digest}."


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}).encode()


def start(port, path, arg, timeout=60):
    reply = Connection(port, timeout=timeout).send(request("POST", "/start", JSON, start_body(path, arg))).read_response()
    assert reply.status == 200
    return reply.body.decode()


def log_lines(port):
    body = Connection(port).send(request("GET", "/logs")).read_response().body.decode()
    return [line for line in body.split("\n") if line]


def timed(port, method, target, body=b""):
    began = time.monotonic()
    reply = Connection(port).send(request(method, target, JSON if body else (), body)).read_response()
    return time.monotonic() - began, reply


@pytest.fixture(scope="module")
def helper(start_server):
    """A control server of this module's own, so that its processor time is the starts' alone."""
    return start_server().wait_listening()


@pytest.fixture(scope="module")
def helper_pid(helper):
    """The Linux process that runs the helper's serve_control.exe under Wine."""
    port = str(helper.port)
    for entry in pathlib.Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"serve_control.exe") and port.encode() in argv[1:2]:
            return int(entry.name)
    raise AssertionError(f"no serve_control.exe process serves port {port}")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime: all of its threads


def cpu_share(pid, seconds=1.0):
    """Processors the helper kept busy over the next `seconds` (1.0 is one processor's whole time)."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / seconds


def wait_idle(pid, timeout=60):
    assert wait_until(lambda: cpu_share(pid, 0.5) < 0.1, timeout=timeout, interval=0), \
        "the helper stays busy: starts of departed callers still hash"


@pytest.fixture(scope="module")
def huge_file(tmp_path_factory):
    """8 GiB of zeros, sparse: no disk space, all of it to hash."""
    path = tmp_path_factory.mktemp("huge") / "huge.bin"
    with open(path, "wb") as out:
        out.truncate(HUGE)
    return windows_path(path)


# The ways a caller hashing a huge file can be there or go.
class Http1Caller:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(request("POST", "/start", JSON, start_body(path, "")))

    def answered(self):
        self.sock.setblocking(False)
        try:
            return self.sock.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            return False
        finally:
            self.sock.setblocking(True)

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()


class Http2Caller:
    def __init__(self, port, path):
        self.client = H2Client(port)
        self.stream = self.client.request("POST", "/start", start_body(path, ""), [("content-type", "application/json")])

    def reset(self):
        self.client.conn.reset_stream(self.stream)
        self.client.flush()

    def close(self):
        self.client.sock.close()


def test_stop_and_start_answer_while_four_callers_hash_huge_files(helper, helper_pid, huge_file, core_path):
    before = helper.report()["start"]
    callers = [Http1Caller(helper.port, huge_file) for _ in range(CALLERS)]
    try:
        assert wait_until(lambda: helper.report()["start"] == before + REFUSAL_THREADS, timeout=30), \
            "the callers' starts never reached verification"
        stop_seconds, stopped = timed(helper.port, "POST", "/stop")
        start_seconds, started = timed(helper.port, "POST", "/start", start_body(core_path, "application"))
        assert (stopped.status, stopped.body) == (200, b"")
        assert (started.status, started.body) == (200, b""), started.body
        assert stop_seconds < 1, f"stop waited {stop_seconds:.1f} s behind the callers' hashes"
        assert start_seconds < 5, f"the genuine core's start waited {start_seconds:.1f} s behind the callers' hashes"
        # Still hashing: the application was answered beside them, not after them.
        assert not any(caller.answered() for caller in callers)
        assert cpu_share(helper_pid, 0.5) > 0.5
    finally:
        for caller in callers:
            caller.close()
    wait_idle(helper_pid)


# A caller that keeps the start lane full: connections that each have as many starts on the lanes
# as HTTP/2 lets one connection have, all of files of the genuine core's size that are not it.
FULL_CONNECTIONS = 24
STARTS_PER_CONNECTION = 8
# The application's start, from a process of its own (on Windows, a caller is a process): told to
# go on its standard input, it prints when it was answered, and how.
APPLICATION = """
import json, sys, time
sys.path[:0] = sys.argv[3:]
from http1_client import Connection, request
sys.stdin.readline()
body = json.dumps({"path": sys.argv[2], "arg": ""}).encode()
reply = Connection(int(sys.argv[1]), timeout=120).send(
    request("POST", "/start", [("Content-Type", "application/json")], body)).read_response()
print(json.dumps([time.monotonic(), reply.status, reply.body.decode()]), flush=True)
"""


@pytest.fixture(scope="module")
def look_alike_paths(tmp_path_factory):
    paths = look_alikes(tmp_path_factory.mktemp("look-alikes"), BIN / "stand_in_core.exe",
                        FULL_CONNECTIONS * STARTS_PER_CONNECTION)
    return [windows_path(path) for path in paths]


def test_starts_queued_by_other_callers_delay_the_applications_start_by_a_few(helper, look_alike_paths, core_path):
    here = pathlib.Path(__file__).resolve().parent
    application = subprocess.Popen(
        [sys.executable, "-c", APPLICATION, str(helper.port), core_path, str(here), str(here.parent)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    clients = [H2Client(helper.port) for _ in range(FULL_CONNECTIONS)]
    try:
        waiting = {}
        for n, client in enumerate(clients):
            for path in look_alike_paths[n * STARTS_PER_CONNECTION:(n + 1) * STARTS_PER_CONNECTION]:
                waiting[client.sock] = waiting.get(client.sock, set()) | {
                    client.request("POST", "/start", start_body(path, ""), [("content-type", "application/json")])}
        by_socket = {client.sock: client for client in clients}
        answered = []  # when each look-alike's refusal came
        went = False
        deadline = time.monotonic() + 120
        while any(waiting.values()) and time.monotonic() < deadline:
            readable, _, _ = select.select([sock for sock, streams in waiting.items() if streams], [], [], 1)
            for sock in readable:
                for event in by_socket[sock].pump():
                    if isinstance(event, h2.events.StreamEnded):
                        waiting[sock].discard(event.stream_id)
                        answered.append(time.monotonic())
            # By the time a few refusals have come, every start of the lane's fill is queued.
            if len(answered) >= FULL_CONNECTIONS and not went:
                application.stdin.write("go\n")
                application.stdin.flush()
                went = True
        assert not any(waiting.values()), "the look-alikes' starts were not all answered"
        bodies = {}
        for client in clients:
            for event in client.events:
                if isinstance(event, h2.events.DataReceived):
                    key = (client.sock, event.stream_id)
                    bodies[key] = bodies.get(key, b"") + event.data
        at, status, body = json.loads(application.communicate(timeout=120)[0])
    finally:
        for client in clients:
            client.sock.close()
        if application.poll() is None:
            application.kill()
    assert (status, body) == (200, ""), body
    Connection(helper.port).send(request("POST", "/stop")).read_response()
    assert sum(b.decode().startswith(REFUSED) for b in bodies.values()) == len(look_alike_paths)
    after = sum(when > at for when in answered)
    print(f"{after} of {len(answered)} look-alikes answered after the application's start")
    # In arrival order it would come last, behind them all. Shared by callers, it waits for those
    # running, and one turn of each other caller that has none running.
    assert after >= len(answered) // 4, f"only {after} of {len(answered)} queued starts were answered after it"


def test_files_that_grow_once_their_size_was_looked_at_never_hold_up_the_genuine_core(helper, helper_pid, tmp_path,
                                                                                     core_path):
    """Each of eight callers starts a file of the genuine core's size (another file), and makes it
    64 GiB from Linux a few milliseconds later: after the size that sent it to the start lane was
    looked at, before or after the file was opened. What is hashed there is the file as opened,
    and no more than the core's size: the rest goes to the refusal lane, and the genuine core's
    start waits for none of it."""
    wait_idle(helper_pid)
    image = (BIN / "stand_in_core.exe").read_bytes()
    callers = []
    try:
        for i in range(8):
            grown = tmp_path / f"grows-{i}.exe"
            grown.write_bytes(image[:-1] + bytes([image[-1] ^ 1]))
            callers.append(Http1Caller(helper.port, windows_path(grown)))
            time.sleep(0.002 * (1 + i % 4))
            os.truncate(grown, HUGE)
        time.sleep(0.5)
        start_seconds, started = timed(helper.port, "POST", "/start", start_body(core_path, "application"))
        assert (started.status, started.body) == (200, b""), started.body
        assert start_seconds < 5, f"the genuine core's start waited {start_seconds:.1f} s behind files that grew"
    finally:
        for caller in callers:
            caller.close()
        Connection(helper.port).send(request("POST", "/stop")).read_response()
    wait_idle(helper_pid)


def test_starts_left_waiting_on_the_lanes_by_callers_that_went_are_not_hashed(helper, helper_pid, look_alike_paths):
    """100 HTTP/2 connections each put 8 starts of files of the core's size on the lanes (800
    hashes, seconds of work), and go once a lane's worth has been hashed: the rest are queued."""
    wait_idle(helper_pid)
    before, logs_before = helper.report()["start"], log_lines(helper.port)
    paths = [look_alike_paths[i % len(look_alike_paths)] for i in range(100 * STARTS_PER_CONNECTION)]
    callers = http2_start_callers(helper.port, paths, STARTS_PER_CONNECTION)
    try:
        assert wait_until(lambda: helper.report()["start"] > before + 64, timeout=60), \
            "the callers' starts never reached verification"
    finally:
        for sock in callers:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
    time.sleep(1)
    busy = cpu_share(helper_pid)
    assert busy < 0.1, f"a second after its callers went, the helper still kept {busy:.2f} processors busy"
    assert log_lines(helper.port) == logs_before, "something was launched or logged for departed callers"


@pytest.fixture
def full_log(helper, core_path):
    """The log at its fullest: a core has written 100 lines of 65,000 bytes (about 6.5 MB)."""
    start(helper.port, core_path, "script:" + "wide=65000;" * LOG_ENTRIES + "forever")
    assert wait_until(lambda: sum(map(len, log_lines(helper.port))) >= LOG_ENTRIES * 65000, timeout=60), \
        "the core's lines never filled the log"
    yield
    Connection(helper.port).send(request("POST", "/stop")).read_response()


def pids_logged(port):
    return {line for line in log_lines(port) if line.startswith("pid ")}


@pytest.mark.parametrize("half_closes", [False, True], ids=["stays", "half-closes"])
def test_a_start_whose_caller_went_launches_nothing_though_its_connection_never_read_so(
        helper, helper_pid, core_path, full_log, half_closes):
    """An HTTP/2 client asks to start the genuine core and for the log twice (13 MB) and reads
    nothing: the helper's socket fills, so the connection reads no more, and its end, if the
    client half-closes, waits unread behind the replies. The start must see it all the same."""
    before = pids_logged(helper.port)
    sock, conn = h2_client(helper.port, receive_buffer=4096)
    # Flow control lets the replies through: only the socket holds them back.
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
    conn.increment_flow_control_window(2**31 - 1 - 65535)
    head = [(":scheme", "http"), (":authority", "127.0.0.1")]
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "POST"), (":path", "/start"), *head, ("content-type", "application/json")])
    conn.send_data(stream, start_body(core_path, "script:pid;forever"), end_stream=True)
    for _ in range(2):
        conn.send_headers(conn.get_next_available_stream_id(), [(":method", "GET"), (":path", "/logs"), *head],
                          end_stream=True)
    sock.sendall(conn.data_to_send())
    try:
        if half_closes:
            sock.shutdown(socket.SHUT_WR)
            time.sleep(2)
            wait_idle(helper_pid)
            assert pids_logged(helper.port) == before, "a core was launched for a caller that had gone"
        else:
            # The control case: the start, had its caller stayed, launches a core, which logs its pid.
            assert wait_until(lambda: pids_logged(helper.port) != before, timeout=30), \
                "the start of a caller that stayed launched nothing"
    finally:
        sock.close()


def test_starts_reset_while_they_wait_hold_their_connections_lane_slots_until_taken(helper, helper_pid, huge_file,
                                                                                    tmp_path):
    """Callers hash huge files on every thread of the refusal lane. One HTTP/2 connection
    sends eight starts of a small file and resets them while they wait there, ten times over: the
    tasks it leaves keep its eight lane slots until a thread takes them, so eight are left, not
    eighty."""
    wait_idle(helper_pid)
    other = tmp_path / "other.exe"
    other.write_bytes(b"MZ not the core")
    hashers = [Http1Caller(helper.port, huge_file) for _ in range(REFUSAL_THREADS)]
    client = H2Client(helper.port)
    try:
        time.sleep(1)
        before = helper.report()["start"]
        for _ in range(10):
            streams = [client.request("POST", "/start", start_body(windows_path(other), ""),
                                      [("content-type", "application/json")]) for _ in range(8)]
            time.sleep(1.0)  # routed, and waiting for the lane
            for stream in streams:
                client.conn.reset_stream(stream)
            client.flush()
    finally:
        for caller in hashers:
            caller.close()
    wait_idle(helper_pid)  # what was left has been taken, each asked for once
    left = helper.report()["start"] - before
    client.sock.close()
    assert 0 < left <= 8, f"{left} starts were left behind by one connection"


DEPARTURES = {
    "stays": (Http1Caller, None),
    "closes its HTTP/1 connection": (Http1Caller, Http1Caller.close),
    "half-closes its HTTP/1 connection": (Http1Caller, Http1Caller.half_close),
    "resets its HTTP/2 stream": (Http2Caller, Http2Caller.reset),
    "closes its HTTP/2 connection": (Http2Caller, Http2Caller.close),
}


@pytest.mark.parametrize("departure", DEPARTURES)
def test_a_start_stops_hashing_when_its_caller_goes(helper, helper_pid, huge_file, departure):
    kind, leave = DEPARTURES[departure]
    wait_idle(helper_pid)
    before, logs_before = helper.report()["start"], log_lines(helper.port)
    callers = [kind(helper.port, huge_file) for _ in range(CALLERS)]
    try:
        # They leave once their starts are hashing: what is left to hash then is 8 GiB each.
        assert wait_until(lambda: helper.report()["start"] == before + REFUSAL_THREADS, timeout=60), \
            "the callers' starts never reached verification"
        time.sleep(0.05)
        if leave:
            for caller in callers:
                leave(caller)
        time.sleep(1)
        busy = cpu_share(helper_pid)
        if leave:
            assert busy < 0.1, f"a second after its callers went, the helper still kept {busy:.2f} processors busy"
            assert log_lines(helper.port) == logs_before, "something was launched or logged for departed callers"
        else:
            # The control case: the file really takes long to hash, so idling above means something.
            assert busy > 0.5, f"four callers' hashes kept only {busy:.2f} processors busy"
    finally:
        for caller in callers:
            caller.close()


@pytest.fixture(scope="module")
def cores(trusted_root):
    """Copies of the genuine core in folders with names a caller may use."""
    root = trusted_root / "cores"
    for folder in ("g", "with space", "Ünïcødé 文件", "😀"):
        genuine_copy(root / folder)
    return drive_c_path(PREFIX, root)


def core_arguments(port, logs_before, timeout=30):
    """What the core started after `logs_before` reported: its arguments after the program."""
    def echoed():
        lines = log_lines(port)
        counts = [i for i, line in enumerate(lines) if line.startswith("argc ")]
        if lines == logs_before or not counts:
            return None
        first = counts[-1]
        expected = int(lines[first].split()[1])
        args = lines[first + 1:first + 1 + expected]
        return args if len(args) == expected else None

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        args = echoed()
        if args is not None:
            return args
        time.sleep(0.05)
    raise AssertionError("the core never reported its arguments")


# Each would name the genuine core at <cores>\g\core.exe, but no Windows file name holds these
# characters; on the command line they end the quoted path or split it into more arguments.
REFUSED_PATHS = {
    "double quote": '\\g\\q"x\\..\\core.exe',
    "quotes adding arguments": '\\g\\q" --injected "x\\..\\core.exe',
    "tab": "\\g\\q\t--injected\tx\\..\\core.exe",
    "line feed": "\\g\\q\n--injected\nx\\..\\core.exe",
    "carriage return": "\\g\\q\r--injected\rx\\..\\core.exe",
    "U+0000": "\\g\\core.exe\0.txt",
    "U+0001": "\\g\\q\x01x\\..\\core.exe",
    "U+001F": "\\g\\q\x1fx\\..\\core.exe",
}


@pytest.mark.parametrize("name", REFUSED_PATHS)
def test_a_path_that_can_name_no_file_is_refused(helper, cores, digest, name):
    logs_before = log_lines(helper.port)
    assert start(helper.port, cores + REFUSED_PATHS[name], "refused") == refusal("", digest)
    time.sleep(0.3)  # a core started now would have echoed its arguments by then
    assert log_lines(helper.port) == logs_before, "a core started, or a start error was logged"


# Paths that name the genuine core in ways Windows also resolves: each starts it with the
# quoted path and one argument, whatever the path holds.
ALLOWED_PATHS = {
    "plain": "\\g\\core.exe",
    "spaces and dashes where the quotes were": "\\g\\q --not-injected x\\..\\core.exe",
    "a folder with a space": "\\with space\\core.exe",
    "a Unicode folder": "\\Ünïcødé 文件\\core.exe",
    "a folder outside the BMP": "\\😀\\core.exe",
    "dot": "\\g\\.\\core.exe",
    "trailing dot": "\\g\\core.exe.",
    "trailing space": "\\g\\core.exe ",
    "forward slashes": "/g/core.exe",
}


@pytest.mark.parametrize("name", ALLOWED_PATHS)
def test_an_odd_path_to_the_genuine_core_starts_it_with_one_argument(helper, cores, name):
    arg = f'{name} "quoted" \\" \t --injected\\'
    logs_before = log_lines(helper.port)
    assert start(helper.port, cores + ALLOWED_PATHS[name], arg) == ""
    assert core_arguments(helper.port, logs_before) == [f"arg 1: {arg}"]


def test_the_long_path_form_starts_the_genuine_core(helper, cores):
    logs_before = log_lines(helper.port)
    assert start(helper.port, "\\\\?\\" + cores + "\\g\\core.exe", "long form") == ""
    assert core_arguments(helper.port, logs_before) == ["arg 1: long form"]


LIMIT = 32767  # UTF-16 units, terminator included


def command_line_units(path, arg):
    """The core's command line's length in UTF-16 units: quoted path, space, argument (no
    spaces in these, so unquoted), terminator."""
    return len(f'"{path}" {arg}'.encode("utf-16-le")) // 2 + 1


# Every row is made from the longest argument that fits beside the core's own path, so the table
# holds at any depth of the checkout.
LONG_ARGS = {
    "the longest that fits minus 67": (lambda longest: longest[:-67], True),
    "the longest that fits": (lambda longest: longest, True),
    "one unit too long": (lambda longest: longest + "x", False),
    "7,233 units too long": (lambda longest: longest + "x" * 7233, False),
    "37,233 units too long": (lambda longest: longest + "x" * 37233, False),
    # Windows counts UTF-16 units: not bytes, not code points.
    "the longest that fits, in two-byte characters": (lambda longest: "é" * len(longest), True),
    "characters outside the BMP, one too many": (lambda longest: "😀" * (len(longest) // 2 + 1), False),
}


@pytest.mark.parametrize("name", LONG_ARGS)
def test_a_command_line_longer_than_windows_allows_fails_with_error_206(helper, core_path, name):
    make, fits = LONG_ARGS[name]
    arg = make("x" * (LIMIT - command_line_units(core_path, "")))
    assert (command_line_units(core_path, arg) <= LIMIT) == fits
    logs_before = log_lines(helper.port)
    outcome = start(helper.port, core_path, arg)
    if fits:
        assert outcome == ""
        assert core_arguments(helper.port, logs_before) == [f"arg 1: {arg}"], "the core got its argument cut or split"
    else:
        assert outcome.endswith(" (os error 206)") and len(outcome) < 200, outcome[:200]
        time.sleep(0.3)  # a core started now would have echoed its arguments by then
        assert log_lines(helper.port) == (logs_before + [outcome])[-LOG_ENTRIES:], "the start error was not logged alone"


RENAMED_FOLDERS = {"the core's own folder": 1, "a folder above it": 2}
STARTS = 100
# Starts go on past STARTS, up to this many, until enough of them got through the swaps to show
# which program runs: on a loaded machine the loop may win the race for a long while.
MAX_STARTS = 600
STARTED_ENOUGH = 5


def run_rename_loop(tmp_path, way, other, during):
    """Runs rename_loop.exe (swapping `way` and `other`) while `during()` runs; its counts."""
    stop_file = tmp_path / "stop"
    stop_file.unlink(missing_ok=True)
    genuine_folder = os.open(way, os.O_RDONLY | os.O_DIRECTORY)  # follows the folder under any name
    renamed_at_first = os.fstat(genuine_folder).st_ctime_ns
    with open(tmp_path / "rename_loop.out", "w+") as out:
        loop = subprocess.Popen([str(WINE_RUN), str(PREFIX), str(BIN / "rename_loop.exe"), drive_c_path(PREFIX, way),
                                 drive_c_path(PREFIX, other), windows_path(stop_file)], stdout=out, stderr=subprocess.STDOUT)
        try:
            assert wait_until(lambda: os.fstat(genuine_folder).st_ctime_ns != renamed_at_first, timeout=60), \
                "the rename loop never renamed the folder"
            during()
        finally:
            stop_file.touch()
            loop.wait(timeout=60)
            os.close(genuine_folder)
        out.seek(0)
        report = out.read()
    assert loop.returncode == 0, report
    counts = {key: int(value) for key, value in (field.split("=") for field in report.split())}
    assert counts["swaps"] > 0 and counts["other_failures"] == 0, report
    return counts


@pytest.mark.parametrize("where", RENAMED_FOLDERS)
def test_a_folder_on_the_way_cannot_be_renamed_while_a_start_is_in_flight(helper, trusted_tmp, where):
    # <tmp>/way[/dir]/core.exe is genuine; <tmp>/other[/dir]/core.exe behaves alike but says
    # "MODULE" where the genuine one says "module". rename_loop.exe swaps `way` and `other`.
    image = (BIN / "stand_in_core.exe").read_bytes()
    assert image.count(b"module ") == 1
    inner = pathlib.Path(*["dir"] * (RENAMED_FOLDERS[where] - 1))
    for folder, bytes_ in (("way", image), ("other", image.replace(b"module ", b"MODULE "))):
        (trusted_tmp / folder / inner).mkdir(parents=True)
        (trusted_tmp / folder / inner / "core.exe").write_bytes(bytes_)
    way, other = trusted_tmp / "way", trusted_tmp / "other"
    core = drive_c_path(PREFIX, way / inner / "core.exe")

    # With no start in flight the folder renames freely, even with a core running from it.
    assert start(helper.port, core, "script:forever") == ""
    idle = run_rename_loop(trusted_tmp, way, other, lambda: time.sleep(0.5))
    assert idle["sharing_violation"] + idle["access_denied"] == 0, idle

    outcomes, ran = [], []

    def starts():
        for i in range(MAX_STARTS):
            if i >= STARTS and outcomes.count("") >= STARTED_ENOUGH:
                break
            tag = f"start {where} {i}"
            outcomes.append(start(helper.port, core, f"script:line={tag};module"))
            if outcomes[-1] == "":
                # The core says which image it is before the next start may end it.
                ran.append(reported_after(helper.port, tag))

    racing = run_rename_loop(trusted_tmp, way, other, starts)
    held_up = racing["sharing_violation"] + racing["access_denied"]
    assert held_up > 0, f"no rename of {where} failed while {len(outcomes)} starts went through: {racing}"

    impostors = [line for line in ran if not line.startswith("module ")]
    assert not impostors, f"the other program ran under the helper, {len(impostors)} of {len(ran)} times: {impostors}"
    assert set(ran) <= {f"module {core}"}, ran
    started = outcomes.count("")
    refused = sum(o.startswith(REFUSED) for o in outcomes)
    # Wine names an open file by the path it was opened with, also after a folder on it was
    # renamed; a rename between the open and the hold leaves the launch that stale path, and the
    # start fails as CreateProcessW does (on Windows the final path follows the rename).
    failed = sum(o.endswith(")") and " (os error " in o for o in outcomes)
    assert started + refused + failed == len(outcomes), outcomes
    assert started >= STARTED_ENOUGH, \
        f"only {started} of {len(outcomes)} starts got through the swaps: the test proves nothing"


def reported_after(port, tag, timeout=30):
    """The line a core wrote after `tag`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = log_lines(port)
        if tag in lines and lines.index(tag) + 1 < len(lines):
            return lines[lines.index(tag) + 1]
        time.sleep(0.02)
    raise AssertionError(f"the core started for {tag!r} never said which image it is")
