"""The Orvalink package under Wine's msiexec, each test on a Windows machine of its own: a fresh
Wine prefix under the build tree, booted on the test screen (with-display sets DISPLAY)."""
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from orvalink_testing import BIN, BUILD, ROOT, WINE_RUN, expected_digest, listening, wait_until, windows_path  # noqa: E402

PACKAGE = pathlib.Path(os.environ.get("ORVALINK_PACKAGE", BUILD / "Orvalink-1.0.5-x64.msi"))
SETTINGS = BUILD / "packaging" / "package-settings.cmake"
RECIPE = ROOT / "packaging" / "build-package.cmake"
NAME = "OrvalinkHelperService"
PORT = 47890
URL = f"http://127.0.0.1:{PORT}"
PLUGINS = ["app_links_plugin", "connectivity_plus_plugin", "desktop_webview_window_plugin", "dynamic_color_plugin",
           "file_selector_windows_plugin", "flutter_js_plugin", "hotkey_manager_windows_plugin",
           "permission_handler_windows_plugin", "proxy_plugin", "screen_retriever_windows_plugin",
           "tray_manager_plugin", "url_launcher_windows_plugin", "webview_windows_plugin", "window_ext_plugin",
           "window_manager_plugin"]


def ping():
    reply = subprocess.run(["curl", "-s", "-m", "10", f"{URL}/ping"], capture_output=True, timeout=30)
    return reply.stdout.decode()


def build_package(output, **settings):
    """The package recipe run again with some settings replaced, as a release build would."""
    defines = [f"-D{key}={value}" for key, value in settings.items()]
    return subprocess.run(["cmake", f"-DSETTINGS={SETTINGS}", f"-DOUTPUT={output}", f"-DWORK={output.parent / 'work'}",
                           *defines, "-P", str(RECIPE)], capture_output=True, text=True, timeout=300)


def msi_table(package, table):
    """A table of the package as a list of rows (dicts by column name)."""
    exported = subprocess.run(["msiinfo", "export", str(package), table], capture_output=True, text=True, check=True)
    lines = exported.stdout.split("\n")
    columns = lines[0].rstrip("\r").split("\t")
    return [dict(zip(columns, line.rstrip("\r").split("\t"))) for line in lines[3:] if line.strip()]


class Machine:
    """A Windows machine for one test: a Wine prefix of its own."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.install_folder = prefix / "drive_c" / "Program Files" / "Orvalink"
        self.logs = []

    def wine(self, *args, timeout=300, **options):
        return subprocess.run([str(WINE_RUN), str(self.prefix), *map(str, args)], capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, **options)

    def msiexec(self, *args):
        """msiexec as a user would run it, quiet, with a verbose log kept beside the prefix."""
        log = self.prefix.parent / f"{self.prefix.name}-msiexec-{len(self.logs) + 1}.log"
        self.logs.append(log)
        run = self.wine("msiexec", *args, "/qn", "/l*v", windows_path(log))
        run.log = log.read_text(errors="replace") if log.exists() else ""
        return run

    def install(self, package=PACKAGE):
        run = self.msiexec("/i", windows_path(package))
        assert run.returncode == 0, f"msiexec /i failed ({run.returncode}):\n{run.stderr}\n{run.log[-3000:]}"
        return run

    def service_state(self):
        """STATE of sc query: 4 is RUNNING; None when the service does not exist."""
        query = self.wine("sc", "query", NAME)
        match = re.search(r"STATE\s*:\s*(\d+)", query.stdout)
        return int(match.group(1)) if query.returncode == 0 and match else None

    def service_registration(self, key=rf"System\CurrentControlSet\Services\{NAME}"):
        """A key under HKLM (by default the service's, as the service manager keeps it), value name
        to data; None when it does not exist."""
        query = self.wine("reg", "query", rf"HKLM\{key}")
        if query.returncode != 0:
            return None
        return {m.group(1): m.group(3).strip() for m in re.finditer(r"^\s+(\S+)\s+(REG_\w+)\s*(.*)$", query.stdout, re.M)}

    def helper_processes(self):
        """Linux processes of this prefix running helper.exe, with the files mapped as their image."""
        found = {}
        for proc in pathlib.Path("/proc").iterdir():
            if not proc.name.isdigit():
                continue
            try:
                if f"WINEPREFIX={self.prefix}".encode() not in (proc / "environ").read_bytes().split(b"\0"):
                    continue
                if b"helper.exe" not in (proc / "cmdline").read_bytes() or " Z " in (proc / "stat").read_text():
                    continue
                found[int(proc.name)] = {line.split(None, 5)[5] for line in (proc / "maps").read_text().splitlines()
                                         if line.endswith("helper.exe") or line.endswith("helper.exe (deleted)")}
            except (OSError, IndexError):
                continue
        return found

    def shortcuts(self):
        """Start-menu shortcuts named Orvalink, for all users or the installing user (Wine puts a
        per-machine package's ProgramMenuFolder in the user's profile)."""
        drive = self.prefix / "drive_c"
        return sorted(drive.glob("ProgramData/Microsoft/Windows/Start Menu/Programs/Orvalink.lnk")) + \
            sorted(drive.glob("users/*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvalink.lnk"))

    def diagnosis(self):
        """What Wine's services wrote (their standard error goes to the prefix's boot log)."""
        log = self.prefix / ".boot.log"
        return f"helper.exe processes: {self.helper_processes()}\n{log}:\n" + \
            (log.read_text(errors="replace")[-3000:] if log.exists() else "(none)")

    def end(self):
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(self.prefix)})


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.when == "call":
        item.failed_call = report.failed


@pytest.fixture
def machine(request):
    assert os.environ.get("DISPLAY"), "no screen: run the suite through tools/with-display"
    assert not listening(), f"something already listens on port {PORT}"
    prefix = BUILD / "installer-machines" / request.node.name
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.parent.mkdir(parents=True, exist_ok=True)
    fresh = Machine(prefix)
    yield fresh
    fresh.end()
    assert wait_until(lambda: not listening(), timeout=30), "the service outlived its machine"
    # A failed test's machine stays for a look (its logs beside it); the next run starts afresh.
    if not getattr(request.node, "failed_call", True):
        shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture(scope="session")
def digest():
    return expected_digest()
