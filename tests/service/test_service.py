"""helper.exe under Wine's Service Control Manager, driven by real clients."""
import json
import re
import socket
import subprocess
import time

from conftest import BIN, NAME, PORT, listening, probe, wait_until, windows_path, wine

URL = f"http://127.0.0.1:{PORT}"
CORE = windows_path(BIN / "stand_in_core.exe")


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


def test_operations_work_over_http11_and_http2(service, digest):
    for protocol in ["--http1.1", "--http2-prior-knowledge"]:
        assert curl(protocol, f"{URL}/ping") == digest.encode()
        marker = f"hello over {protocol}".encode()
        body = json.dumps({"path": CORE, "arg": f"script:line=hello over {protocol}"})
        assert curl(protocol, "-H", "Content-Type: application/json", "-d", body, f"{URL}/start") == b""
        assert marker + b"\n" in logs_until(protocol, marker)
        assert curl(protocol, "-X", "POST", f"{URL}/stop") == b""


def test_stop_ends_the_helper_at_once_and_leaves_the_core_running(service, digest):
    body = json.dumps({"path": CORE, "arg": "script:pid;forever"})
    assert curl("--http1.1", "-H", "Content-Type: application/json", "-d", body, f"{URL}/start") == b""
    logs = logs_until("--http1.1", b"pid ").decode()
    core_pid = re.findall(r"pid (\d+)\n", logs)[-1]

    stopped = service.stop()
    assert stopped["exit"] == "0", stopped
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


def test_port_taken_reports_running_then_fails(service):
    assert wait_until(lambda: not listening(), timeout=30)
    with socket.socket() as holder:
        # Lets the holder take the port despite connections of earlier tests in TIME_WAIT.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", PORT))
        holder.listen()
        started = service.start()
        assert "4" in started["states"].split(","), started
        assert started.get("exit") not in (None, "0"), started
