"""The genuine core starts only by a way that only administrators (and the service's own account)
can change: the file, its folder and every folder above it. A genuine copy beside a planted DLL,
or in a folder that can be swapped for another, must not run as the service."""
import os
import pathlib
import random
import threading
import time

import pytest

from conftest import PREFIX
from http1_client import Connection, request
from orvalink_testing import drive_c_path, genuine_copy, wait_until
from test_start_lanes import REFUSED, log_lines, start

REFUSAL = "The helper starts the core only from a folder that only administrators can change; "
NOBODY = 65534  # a Unix user other than the one that runs Wine, which Wine shows as Anonymous Logon


@pytest.fixture(scope="module")
def helper(start_server):
    return start_server().wait_listening()


def assert_started(port, core, marker):
    assert start(port, core, f"script:line={marker}") == ""
    deadline = time.monotonic() + 30
    while marker not in log_lines(port):
        assert time.monotonic() < deadline, f"the core by a trusted way did not run: {log_lines(port)[-3:]}"
        time.sleep(0.1)


def assert_refused(port, core, place, marker, why):
    outcome = start(port, core, f"script:line={marker}")
    assert outcome == f"{REFUSAL}{place} is not one: {why}.", outcome
    time.sleep(0.5)  # a core started now would have written its line by then
    logs = log_lines(port)
    assert marker not in logs, "a core by a way that others can change was started"
    assert logs[-1] == outcome, "the refusal was not logged"


# Wine shows a file's Unix mode as its access list: entries for its owner (here the service's own
# account, or Anonymous Logon for another Unix user) and for Everyone; the sticky bit is not
# shown. Each row changes one place on <tmp>/parent/folder/core.exe; the rule's other cases are in
# way_trust_test.
WAYS = {
    "0755 all the way": (None, None, None),
    "a 0700 folder": ("folder", 0o700, None),
    "a 0777 folder": ("folder", 0o777, "Everyone may add files to it"),
    "a 0733 folder": ("folder", 0o733, "Everyone may add files to it"),
    "a 0777 parent": ("parent", 0o777, "Everyone may delete what it holds"),
    "a 1777 parent, as /tmp": ("parent", 0o1777, "Everyone may delete what it holds"),
    "a 0666 file": ("core.exe", 0o666, "Everyone may write to it"),
    "a file of another user": ("core.exe", NOBODY, "it belongs to Anonymous Logon, who may change who may use it"),
    "a parent of another user": ("parent", NOBODY, "it belongs to Anonymous Logon, who may change who may use it"),
}


@pytest.mark.parametrize("name", WAYS)
def test_ways_by_mode_and_owner(helper, trusted_tmp, name):
    where, change, why = WAYS[name]
    core = genuine_copy(trusted_tmp / "parent" / "folder")
    place = {"parent": core.parent.parent, "folder": core.parent, "core.exe": core}.get(where)
    if change == NOBODY:
        if os.geteuid() != 0:
            pytest.skip("only root can give a file to another user")
        os.chown(place, NOBODY, -1)
    elif change is not None:
        os.chmod(place, change)
    marker = f"started by a way with {name}"
    if why is None:
        assert_started(helper.port, drive_c_path(PREFIX, core), marker)
    else:
        assert_refused(helper.port, drive_c_path(PREFIX, core), drive_c_path(PREFIX, place), marker, why)


def test_a_trusted_start_right_after_a_refusal_starts(helper, trusted_tmp):
    open_folder = genuine_copy(trusted_tmp / "open").parent
    os.chmod(open_folder, 0o777)
    assert_refused(helper.port, drive_c_path(PREFIX, open_folder / "core.exe"), drive_c_path(PREFIX, open_folder),
                   "from the open folder", "Everyone may add files to it")
    assert_started(helper.port, drive_c_path(PREFIX, genuine_copy(trusted_tmp / "closed")), "from the closed folder")


def mapped_cores(root):
    """The paths under `root` of every program file that a running process has mapped."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/maps") as maps:
                found.update(line.split(None, 5)[5].strip() for line in maps
                             if str(root) in line and line.rstrip().endswith(".exe"))
        except (OSError, IndexError):
            pass  # a process that ended meanwhile
    return found


ROUNDS = 24


def test_a_folder_swapped_from_linux_mid_start_never_runs_the_core(helper, trusted_tmp):
    # <tmp>/way/core.exe is genuine; <tmp>/open (0777) holds a hard link to the very same file,
    # which a local attacker renames into the way's place while the start is in flight. Wine lets
    # a Linux rename pass the folders the start holds; Windows would refuse it.
    way = trusted_tmp / "way"
    core = genuine_copy(way)
    core_path = drive_c_path(PREFIX, core)
    rng = random.Random(38)
    outcomes, swapped_into = [], []
    for round_ in range(ROUNDS):
        opened = trusted_tmp / "open"
        opened.mkdir()
        os.chmod(opened, 0o777)
        os.link(core, opened / "core.exe")
        replies = []
        starting = threading.Thread(target=lambda: replies.append(start(helper.port, core_path, "script:forever")))
        starting.start()
        # Spread over a start's time under Wine (tens of milliseconds), before and after its launch.
        time.sleep(rng.uniform(0, 0.15))
        os.rename(way, trusted_tmp / "parked")
        os.rename(opened, way)
        starting.join(timeout=60)
        outcomes.extend(replies)
        # The genuine folder is "parked" now and the swapped-in one "way": the names tell them apart.
        if replies == [""]:
            deadline = time.monotonic() + 10
            while not (running := mapped_cores(trusted_tmp)) and time.monotonic() < deadline:
                time.sleep(0.05)
            swapped_into.extend(path for path in running if pathlib.Path(path).parent == way)
            assert running, "a start said it started the core, but no core runs"
        assert Connection(helper.port).send(request("POST", "/stop")).read_response().status == 200
        # An ended core may linger a moment; gone, it cannot be taken for the next round's.
        assert wait_until(lambda: not mapped_cores(trusted_tmp), timeout=30), "a stopped core still runs"
        os.rename(way, trusted_tmp / "open")
        os.rename(trusted_tmp / "parked", way)
        os.unlink(trusted_tmp / "open" / "core.exe")
        os.rmdir(trusted_tmp / "open")
    assert not swapped_into, f"a core ran from the folder swapped in: {swapped_into}"
    by_folder = sum(o.startswith(REFUSAL) for o in outcomes)
    by_image = sum(o.startswith(REFUSED) for o in outcomes)
    others = [o for o in outcomes if o and not o.startswith((REFUSAL, REFUSED))]
    assert outcomes.count("") + by_folder + by_image == len(outcomes) == ROUNDS, f"{len(outcomes)} outcomes: {others}"

