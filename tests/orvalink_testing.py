"""What the Linux-side tests and benchmarks share: where the build is, Wine paths, free ports."""
import os
import pathlib
import re
import socket
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVALINK_BUILD", ROOT / "build" / "mingw"))
BIN = BUILD / "bin"
WINE_RUN = ROOT / "tools" / "wine-run"


def windows_path(path):
    """The path as a program under Wine names it (Wine maps / to drive Z:)."""
    return "Z:" + str(path).replace("/", "\\")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def expected_digest():
    """The digest the helper was built to accept."""
    source = (BUILD / "helper" / "expected_core_digest.cpp").read_text()
    return re.search(r'return "([0-9a-f]{64})"', source).group(1)


def write_big_file(path, mebibytes):
    """A file that takes the helper a while to hash: a start naming it is refused, slowly."""
    with open(path, "wb") as out:
        block = os.urandom(1 << 20)
        for _ in range(mebibytes):
            out.write(block)
    return windows_path(path)


CONTROL_PORT = 47890  # the service's own port


def listening(port=CONTROL_PORT):
    """True when something accepts connections on 127.0.0.1:`port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout=60, interval=0.1):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False
