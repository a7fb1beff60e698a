"""The genuine core starts only from a folder that only administrators (and the service's own
account) can change: a genuine copy beside a planted DLL must not run as the service."""
import os
import shutil
import subprocess
import time

import pytest

from conftest import PREFIX
from orvalink_testing import BIN, WINE_RUN, windows_path
from test_start_lanes import log_lines, start

REFUSAL = "The helper starts the core only from a folder that only administrators can change; "


@pytest.fixture(scope="module")
def helper(start_server):
    return start_server().wait_listening()


def genuine_copy(folder):
    folder.mkdir()
    shutil.copy(BIN / "stand_in_core.exe", folder / "core.exe")
    return windows_path(folder / "core.exe")


def folder_security(*args):
    run = subprocess.run([str(WINE_RUN), str(PREFIX), str(BIN / "folder_security.exe"), *args],
                         capture_output=True, text=True, timeout=120)
    return run.stdout.strip()


def assert_started(port, core, marker):
    assert start(port, core, f"script:line={marker}") == ""
    deadline = time.monotonic() + 30
    while marker not in log_lines(port):
        assert time.monotonic() < deadline, f"the core in a trusted folder did not run: {log_lines(port)[-3:]}"
        time.sleep(0.1)


def assert_refused(port, core, folder, marker, why):
    outcome = start(port, core, f"script:line={marker}")
    assert outcome == f"{REFUSAL}{windows_path(folder)} is not one: {why}.", outcome
    time.sleep(0.5)  # a core started now would have written its line by then
    logs = log_lines(port)
    assert marker not in logs, "a core in a folder that others can change was started"
    assert logs[-1] == outcome, "the refusal was not logged"


# Wine shows a folder's Unix mode as its access list: entries for its owner (here the service's
# own account) and for Everyone. (Wine keeps no access list that a Windows program sets on a
# folder here: it maps it to a mode. The rule's other cases are in folder_trust_test.)
MODES = {
    "0755": (0o755, None),
    "0700": (0o700, None),
    "0777": (0o777, "Everyone may add files to it"),
    "0733": (0o733, "Everyone may add files to it"),
}


@pytest.mark.parametrize("name", MODES)
def test_folders_by_mode(helper, tmp_path, name):
    mode, why = MODES[name]
    folder = tmp_path / f"mode{name}"
    core = genuine_copy(folder)
    os.chmod(folder, mode)
    shown = folder_security("get", windows_path(folder))
    assert (";;;WD)" in shown) == (mode & 0o007 != 0), f"Wine shows mode {name} as {shown}"
    marker = f"started from a folder of mode {name}"
    try:
        if why is None:
            assert_started(helper.port, core, marker)
        else:
            assert_refused(helper.port, core, folder, marker, why)
    finally:
        os.chmod(folder, 0o700)


def test_a_trusted_start_right_after_a_refusal_starts(helper, tmp_path):
    open_folder = tmp_path / "open"
    planted_beside = genuine_copy(open_folder)
    os.chmod(open_folder, 0o777)
    assert_refused(helper.port, planted_beside, open_folder, "from the open folder", "Everyone may add files to it")
    os.chmod(open_folder, 0o700)
    assert_started(helper.port, genuine_copy(tmp_path / "closed"), "from the closed folder")
