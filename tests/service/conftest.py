"""The real helper.exe as the Windows service OrvalinkHelperService, in a Wine prefix of its own."""
import os
import pathlib
import re
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("ORVALINK_BUILD", ROOT / "build" / "mingw"))
WINE_RUN = ROOT / "tools" / "wine-run"
PREFIX = BUILD / "service-wineprefix"
BIN = BUILD / "bin"
NAME = "OrvalinkHelperService"
PORT = 47890


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, timeout=120):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def probe(*args):
    """service_probe's "key value ..." line as a dict."""
    line = wine(BIN / "service_probe.exe", *args).stdout.strip()
    words = line.split()
    return dict(zip(words[::2], words[1::2]))


def listening(port=PORT):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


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
def digest():
    source = (BUILD / "helper" / "expected_core_digest.cpp").read_text()
    return re.search(r'return "([0-9a-f]{64})"', source).group(1)


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "big.bin"
    with open(path, "wb") as out:
        block = os.urandom(1 << 20)
        for _ in range(512):
            out.write(block)
    return windows_path(path)
