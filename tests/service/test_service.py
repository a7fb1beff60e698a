"""helper.exe under Wine's Service Control Manager, driven by real clients."""
import json
import pathlib
import re
import socket
import subprocess
import time

from conftest import BIN, BOOT_LOG, NAME, PORT, PREFIX, listening, probe, wait_until, wine

URL = f"http://127.0.0.1:{PORT}"


def curl(protocol, *args):
    return subprocess.run(["curl", "-s", "-m", "60", protocol, *args], capture_output=True, timeout=90).stdout


def logs_until(protocol, text):
    for _ in range(150):
        logs = curl(protocol, f"{URL}/logs")
        if text in logs:
            return logs
        time.sleep(0.1)
    return logs


def test_outside_the_service_manager_it_writes_one_error_line(service):
    assert not listening()
    run = wine(BIN / "helper.exe")
    assert run.returncode == 1
    assert run.stdout == ""
    assert re.fullmatch(r"Error: \S.* \(os error 1063\)\n", run.stderr), run.stderr
    assert not listening()


def test_service_reports_running_and_accepts_only_stop(service, digest):
    started = service.start("start", "arguments", "are ignored")
    assert started["states"].split(",")[-1] == "4"
    assert wait_until(listening)
    status = service.query()
    assert (status["state"], status["controls"]) == ("4", "1")

    interrogated = probe("control", NAME, "4")
    assert interrogated["result"] == "0"
    assert (interrogated["state"], interrogated["pid"]) == ("4", status["pid"])
    assert curl("--http1.1", f"{URL}/ping") == digest.encode()


def test_operations_work_over_http11_and_http2(service, core, digest):
    for protocol in ["--http1.1", "--http2-prior-knowledge"]:
        assert curl(protocol, f"{URL}/ping") == digest.encode()
        marker = f"hello over {protocol}".encode()
        body = json.dumps({"path": core, "arg": f"script:line=hello over {protocol}"})
        assert curl(protocol, "-H", "Content-Type: application/json", "-d", body, f"{URL}/start") == b""
        assert marker + b"\n" in logs_until(protocol, marker)
        assert curl(protocol, "-X", "POST", f"{URL}/stop") == b""


def test_stop_ends_the_helper_at_once_and_leaves_the_core_running(service, core, digest):
    body = json.dumps({"path": core, "arg": "script:pid;forever"})
    assert curl("--http1.1", "-H", "Content-Type: application/json", "-d", body, f"{URL}/start") == b""
    logs = logs_until("--http1.1", b"pid ").decode()
    core_pid = re.findall(r"pid (\d+)\n", logs)[-1]

    stopped = service.stop()
    assert stopped["exit"] == "0", stopped
    # A requested stop is reported as such, with no error, or Windows' recovery would restart it.
    status = service.query()
    assert (status["state"], status["win32_exit"], status["service_exit"]) == ("1", "0", "0"), status
    assert probe("alive", core_pid)["alive"] == "1", "the core ended with the helper"

    # The port is free again, so the core held no socket of the helper's.
    assert wait_until(lambda: not listening(), timeout=30)
    service.start()
    assert wait_until(listening)
    assert curl("--http1.1", f"{URL}/ping") == digest.encode()
    assert probe("kill", core_pid)["killed"] == "1"


def test_stop_during_a_request_closes_its_connection_without_reply(service, big_file):
    if service.query().get("state") != "4":
        service.start()
    assert wait_until(listening)
    body = json.dumps({"path": big_file, "arg": ""}).encode()
    client = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    client.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                   str(len(body)).encode() + b"\r\n\r\n" + body)
    time.sleep(0.5)  # the helper is hashing half a gigabyte
    assert service.stop()["exit"] == "0"
    try:
        received = client.recv(65536)
    except ConnectionResetError:
        received = b""
    assert received == b"", "a reply arrived after the stop"


def helper_processes():
    """The helper.exe processes of the service's Wine prefix, by their Linux ids."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv[0].lower().endswith(b"helper.exe") and b"WINEPREFIX=" + bytes(PREFIX) in environment:
            found.append(entry.name)
    return found


def test_port_taken_reports_stopped_with_the_error_and_tells_the_event_log(service):
    assert wait_until(lambda: not listening(), timeout=30)
    log_before = BOOT_LOG.read_bytes() if BOOT_LOG.exists() else b""
    with socket.socket() as holder:
        # Lets the holder take the port despite connections of earlier tests in TIME_WAIT.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", PORT))
        holder.listen()
        # Wine's StartService answers 1053 for a service that stops before it runs; Windows may
        # answer either way. What counts is the status that the service leaves behind.
        started = probe("start", NAME)
        assert "4" not in started["states"].split(","), f"reported RUNNING without a listener: {started}"
        status = service.query()
        assert (status["state"], status["win32_exit"]) == ("1", "10048"), status
        assert wait_until(lambda: not helper_processes(), timeout=10), "the service's process did not end"
    events = BOOT_LOG.read_bytes()[len(log_before):].decode("utf-8", "replace")
    assert re.search(r'err:eventlog:\S* L"47890"', events), events
    assert re.search(r'err:eventlog:\S* L"\S.* \(os error 10048\)"', events), events
    assert "L\"1.0.5\"" not in events, "a start was reported although it failed"


def test_a_start_is_reported_to_the_event_log_with_the_version(service):
    log_before = BOOT_LOG.read_bytes() if BOOT_LOG.exists() else b""
    service.start()
    assert wait_until(listening)
    assert helper_processes(), "the service's process is not seen"  # so that not seeing it tells
    events = BOOT_LOG.read_bytes()[len(log_before):].decode("utf-8", "replace")
    assert re.search(r'trace:eventlog:\S* L"1\.\d+\.\d+"', events), events


def test_helper_carries_the_message_table_of_its_events():
    import pefile
    image = pefile.PE(str(BIN / "helper.exe"))
    [table] = [entry for entry in image.DIRECTORY_ENTRY_RESOURCE.entries if entry.id == 11]  # RT_MESSAGETABLE
    data_entry = table.directory.entries[0].directory.entries[0].data.struct
    text = image.get_data(data_entry.OffsetToData, data_entry.Size)
    for message in ["cannot listen on 127.0.0.1:%1: %2", "could not accept a connection: %1",
                    "cannot go on: %1", "is running and listens on 127.0.0.1:%2"]:
        assert message.encode("utf-16-le") in text or message.encode() in text, message
