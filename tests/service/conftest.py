"""The real helper.exe as the Windows service OrvalinkHelperService, in a Wine prefix of its own."""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from orvalink_testing import (BIN, BUILD, WINE_RUN, drive_c_path, expected_digest, genuine_copy, listening,  # noqa: E402
                              trusted_folder, wait_until, windows_path, write_big_file)

PREFIX = BUILD / "service-wineprefix"
NAME = "OrvalinkHelperService"
PORT = 47890


# The service's reports to the Event Log, as Wine records them on its debug channel: one line per
# insertion string, "err:eventlog:..." for an error, "warn:" for a warning, "trace:" otherwise.
# The services that the prefix's boot starts write to BOOT_LOG.
EVENT_LOG_CHANNEL = "-all,+eventlog"
BOOT_LOG = PREFIX / ".boot.log"


def wine(*args, timeout=120):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL,
                          env={**os.environ, "WINEDEBUG": EVENT_LOG_CHANNEL})


def probe(*args):
    """service_probe's "key value ..." line as a dict."""
    line = wine(BIN / "service_probe.exe", *args).stdout.strip()
    words = line.split()
    return dict(zip(words[::2], words[1::2]))


class Service:
    def start(self, *arguments):
        started = probe("start", NAME, *arguments)
        assert started.get("result") == "0", started
        return started

    def stop(self):
        if probe("query", NAME).get("state") == "4":
            return probe("stop-and-wait", NAME)
        return {}

    def query(self):
        return probe("query", NAME)


@pytest.fixture(scope="module")
def service():
    wine("sc", "delete", NAME)
    created = wine("sc", "create", NAME, "binpath=", windows_path(BIN / "helper.exe"))
    assert created.returncode == 0, created.stderr
    installed = Service()
    yield installed
    installed.stop()
    wine("sc", "delete", NAME)
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)})


@pytest.fixture(scope="module")
def core(service):
    """The genuine core where the service trusts the way to it: on the prefix's own C: drive."""
    folder = trusted_folder(PREFIX)
    yield drive_c_path(PREFIX, genuine_copy(folder))
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def digest():
    return expected_digest()


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    return write_big_file(tmp_path_factory.mktemp("big") / "big.bin", 512)
