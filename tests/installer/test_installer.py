"""Install, install again, repair, upgrade and uninstall the package with Wine's msiexec."""
import json
import os
import re
import subprocess

import pytest

from conftest import (BIN, BUILD, NAME, PACKAGE, PLUGINS, URL, WINE_RUN, build_package, listening, ping, wait_until,
                      windows_path)

RUNNING = 4
# msiexec's exit code as the Linux side sees Wine's: the low 8 bits.
ERROR_INSTALL_FAILURE = 1603 & 0xFF
INSTALLED_CORE = r"C:\Program Files\Orvalink\stand_in_core.exe"
EVENT_SOURCE = rf"SYSTEM\CurrentControlSet\Services\EventLog\Application\{NAME}"
SIGNED = BUILD / "signed"


def expected_files():
    """What the package lays down, relative to the install folder, and where each came from: our
    programs signed, the outside parts as they came."""
    files = {name: SIGNED / name for name in ["Orvalink.exe", "helper.exe"]}
    files.update({name: BIN / name for name in ["flutter_windows.dll", "stand_in_core.exe"]})
    files.update({f"{plugin}.dll": BIN / f"{plugin}.dll" for plugin in PLUGINS})
    files.update({f"data/{path.relative_to(BIN / 'data')}": path for path in (BIN / "data").rglob("*") if path.is_file()})
    return files


def installed_files(folder):
    return {str(path.relative_to(folder)): path for path in folder.rglob("*") if path.is_file()}


def assert_serving(machine, digest):
    # Wine's sc now and then fails to answer while the service manager is busy (just after an
    # upgrade): a query that fails is asked again, a state other than RUNNING is not.
    states = []
    wait_until(lambda: states.append(machine.service_state()) or states[-1] is not None, timeout=10)
    assert states[-1] == RUNNING, f"service state {states}\n{machine.diagnosis()}"
    assert wait_until(listening), f"{NAME} is running but does not listen\n{machine.diagnosis()}"
    assert ping() == digest
    processes = machine.helper_processes()
    assert len(processes) == 1, f"helper.exe processes: {processes}"
    return processes


def curl_json(path, body):
    return subprocess.run(["curl", "-s", "-m", "30", "-H", "Content-Type: application/json", "-d", json.dumps(body),
                           f"{URL}/{path}"], capture_output=True, timeout=60).stdout


def test_install_starts_the_service_and_lays_down_host_and_helper(machine, digest):
    machine.install()
    assert_serving(machine, digest)

    registration = machine.service_registration()
    assert registration["ImagePath"].strip('"') == r"C:\Program Files\Orvalink\helper.exe"
    assert registration["ObjectName"] == "LocalSystem"
    assert (int(registration["Type"], 0), int(registration["Start"], 0)) == (0x10, 2), "own process, automatic start"
    source = machine.service_registration(EVENT_SOURCE)
    assert source is not None, "the service is no event source"
    assert source["EventMessageFile"] == r"C:\Program Files\Orvalink\helper.exe"
    assert int(source["TypesSupported"], 0) == 7

    installed = installed_files(machine.install_folder)
    expected = expected_files()
    assert sorted(installed) == sorted(expected)
    different = [name for name, source in expected.items() if installed[name].read_bytes() != source.read_bytes()]
    assert different == [], f"installed files that differ from the build's: {different}"

    [shortcut] = machine.shortcuts()
    assert r"C:\Program Files\Orvalink\Orvalink.exe".encode() in shortcut.read_bytes()

    # The core installed beside the host is the genuine one: the service starts it.
    assert curl_json("start", {"path": INSTALLED_CORE, "arg": "script:line=installed core"}) == b""
    assert wait_until(lambda: b"installed core" in subprocess.run(["curl", "-s", f"{URL}/logs"], capture_output=True).stdout,
                      timeout=30)
    subprocess.run(["curl", "-s", "-X", "POST", f"{URL}/stop"], capture_output=True, timeout=30)


def test_host_started_from_the_install_folder_shows_its_window(machine):
    machine.install()
    journal = machine.prefix.parent / f"{machine.prefix.name}-journal.txt"
    journal.unlink(missing_ok=True)
    with open(machine.prefix.parent / f"{machine.prefix.name}-host.log", "w") as output:
        # As the shortcut starts it: the install folder is the working folder.
        host = subprocess.Popen([str(WINE_RUN), str(machine.prefix), r"C:\Program Files\Orvalink\Orvalink.exe"],
                                cwd=machine.install_folder, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                env={**os.environ, "ORVALINK_STANDIN_JOURNAL": windows_path(journal)})
    try:
        shown = lambda: journal.exists() and re.search(r"^window_manager: window .* shown", journal.read_text(), re.M)
        assert wait_until(lambda: shown() or host.poll() is not None, timeout=60)
        assert shown(), f"Orvalink.exe ended with {host.poll()} before showing its window:\n" + \
            (journal.read_text() if journal.exists() else "(no journal)")
        assert host.poll() is None
    finally:
        machine.wine("taskkill", "/IM", "Orvalink.exe")
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()


# A repair rewrites every file and so brings back a damaged installation; Wine's msiexec has no
# working /f, so the repair is asked for with the properties /fa stands for.
@pytest.mark.parametrize("again, damaged", [
    ([], None),
    (["REINSTALL=ALL", "REINSTALLMODE=amus"], "tray_manager_plugin.dll"),
], ids=["install_again", "repair"])
def test_installing_again_or_repairing_leaves_one_service_that_answers(machine, digest, again, damaged):
    machine.install()
    assert_serving(machine, digest)
    if damaged:
        (machine.install_folder / damaged).unlink()
    run = machine.msiexec("/i", windows_path(PACKAGE), *again)
    assert run.returncode == 0, f"msiexec /i {' '.join(again)} failed ({run.returncode}):\n{run.log[-3000:]}"
    assert wait_until(lambda: machine.service_state() == RUNNING and listening(), timeout=60)
    assert_serving(machine, digest)
    if damaged:
        assert (machine.install_folder / damaged).read_bytes() == (BIN / damaged).read_bytes()


def test_higher_version_replaces_the_installed_one(machine, digest, tmp_path):
    # A new release: a higher version whose helper is another file (the same program with a mark
    # appended, which Windows ignores), so the running image tells which release it came from.
    version = re.search(r"Orvalink-(\d+)\.(\d+)\.(\d+)", PACKAGE.name)
    major, minor, build = map(int, version.groups())
    newer_version = f"{major}.{minor}.{build + 1}"
    newer_helper = tmp_path / "helper.exe"
    newer_helper.write_bytes((BIN / "helper.exe").read_bytes() + b"\0orvalink upgrade test " + newer_version.encode())
    newer = tmp_path / f"Orvalink-{newer_version}-x64.msi"
    built = build_package(newer, VERSION=newer_version, HELPER=newer_helper)
    assert built.returncode == 0, built.stderr

    machine.install()
    [old_pid] = assert_serving(machine, digest)

    machine.install(newer)
    assert wait_until(lambda: machine.service_state() == RUNNING and listening(), timeout=60)
    processes = assert_serving(machine, digest)
    [(pid, images)] = processes.items()
    helper = machine.install_folder / "helper.exe"
    assert pid != old_pid
    assert images == {str(helper)}, f"the service runs {images}, not the installed helper.exe"
    assert helper.read_bytes() == newer_helper.read_bytes(), "the installed helper.exe is not the new release's"
    assert sorted(installed_files(machine.install_folder)) == sorted(expected_files())
    assert len(machine.shortcuts()) == 1
    registration = machine.service_registration()
    assert registration["ImagePath"].strip('"') == r"C:\Program Files\Orvalink\helper.exe"

    # The older package is refused now, and the newer one keeps serving.
    older = machine.msiexec("/i", windows_path(PACKAGE))
    assert older.returncode == ERROR_INSTALL_FAILURE
    assert "WIX_DOWNGRADE_DETECTED = {" in older.log
    assert machine.helper_processes().keys() == {pid}
    assert ping() == digest


def test_uninstall_removes_service_files_and_shortcut(machine, digest):
    machine.install()
    assert_serving(machine, digest)
    run = machine.msiexec("/x", windows_path(PACKAGE))
    assert run.returncode == 0, f"msiexec /x failed ({run.returncode}):\n{run.log[-3000:]}"
    assert wait_until(lambda: not listening(), timeout=30), "the port is still open"
    assert machine.service_state() is None
    assert machine.service_registration() is None
    assert machine.service_registration(EVENT_SOURCE) is None
    assert machine.helper_processes() == {}
    assert not machine.install_folder.exists()
    assert machine.shortcuts() == []
