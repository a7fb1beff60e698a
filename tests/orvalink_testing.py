"""What the Linux-side tests and benchmarks share: where the build is, Wine paths, free ports."""
import os
import pathlib
import re
import socket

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
