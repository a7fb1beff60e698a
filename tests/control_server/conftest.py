"""Runs the control server under Wine on a free loopback port for the wire tests."""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from attacks import ask_report  # noqa: E402
from orvalink_testing import (BIN, BUILD, WINE_RUN, drive_c_path, expected_digest, free_port, genuine_copy,  # noqa: E402
                              trusted_folder, windows_path, write_big_file)

PREFIX = BUILD / "wineprefix"


class Server:
    """One serve_control.exe process; ended by closing its standard input."""

    def __init__(self, port, log_dir, *options, wine_debug=None):
        """`wine_debug` (a WINEDEBUG value) lets Wine's own messages reach error_output()."""
        self.port = port
        self.stdout = open(log_dir / f"serve-{port}.out", "w+b")
        self.stderr = open(log_dir / f"serve-{port}.err", "w+b")
        self.report_file = log_dir / f"serve-{port}.report"
        self.reports = 0
        self.process = subprocess.Popen(
            [str(WINE_RUN), str(PREFIX), str(BIN / "serve_control.exe"), str(port),
             "--report-to", windows_path(self.report_file), *options],
            stdin=subprocess.PIPE, stdout=self.stdout, stderr=self.stderr,
            env={**os.environ, "WINEDEBUG": wine_debug} if wine_debug else None)

    def report(self, timeout=30):
        """The server's peak working set in bytes and its operations' call counts, as a dict."""
        self.reports += 1
        figures = ask_report(self.process, self.report_file, self.reports, timeout)
        assert figures is not None, "the server wrote no report"
        return figures

    def wait_listening(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"server ended with {self.process.returncode}: {self.error_output()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("server never listened")

    def error_output(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def wait_exit(self, timeout=60):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=60)


@pytest.fixture(scope="session")
def logs_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("serve")


@pytest.fixture(scope="session")
def server(logs_dir):
    running = Server(free_port(), logs_dir).wait_listening()
    yield running
    running.stop()


@pytest.fixture(scope="session")
def start_server(logs_dir):
    """Starts further servers for tests that need one of their own."""
    started = []

    def start(port=None, *options, wine_debug=None):
        instance = Server(port or free_port(), logs_dir, *options, wine_debug=wine_debug)
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.stop()


@pytest.fixture(scope="session")
def big_file(tmp_path_factory):
    """A file that takes the server a while to hash: a start naming it is refused, slowly."""
    return write_big_file(tmp_path_factory.mktemp("big") / "big.bin", 256)


@pytest.fixture(scope="session")
def trusted_root():
    """This session's folder on the prefix's C: drive, where the helper trusts the way to a core."""
    folder = trusted_folder(PREFIX)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def trusted_tmp(trusted_root, request):
    """A fresh folder of this test's own, where the helper trusts the way to a core."""
    folder = trusted_root / request.node.name.translate(str.maketrans("[]/ ", "____"))
    folder.mkdir(mode=0o755)
    return folder


@pytest.fixture(scope="session")
def core_path(trusted_root):
    """The genuine core where the helper trusts the way to it, as the server names it."""
    return drive_c_path(PREFIX, genuine_copy(trusted_root / "core", "stand_in_core.exe"))


@pytest.fixture(scope="session")
def digest():
    return expected_digest()
