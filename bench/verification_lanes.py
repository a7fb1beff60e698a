"""The application's stop and start latency against serve_control, idle and while four other
callers each hash a huge file (8 GiB of zeros, sparse):  verification_lanes.py BUILD_DIR
Prints one figure per line (milliseconds, median of 7)."""
import json
import pathlib
import socket
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from orvalink_testing import drive_c_path, free_port, genuine_copy, listening, trusted_folder, wait_until, windows_path  # noqa: E402

BUILD = pathlib.Path(sys.argv[1])
BIN = BUILD / "bin"
HASHING_CALLERS = 4
ROUNDS = 7


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}).encode()


def send(port, target, body=b""):
    head = f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" \
           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sock.sendall(head.encode() + body)
    return sock


def round_trip_ms(port, target, body=b""):
    began = time.monotonic()
    with send(port, target, body) as sock:
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"\r\n\r\n"), reply
    return (time.monotonic() - began) * 1000


def medians(port, core):
    stops, starts = [], []
    for _ in range(ROUNDS):
        stops.append(round_trip_ms(port, "/stop"))
        starts.append(round_trip_ms(port, "/start", start_body(core, "script:exit=0")))
    return statistics.median(stops), statistics.median(starts)


def main():
    work = BUILD / "bench"
    work.mkdir(exist_ok=True)
    huge = work / "huge-8GiB.bin"
    with open(huge, "wb") as out:
        out.truncate(8 << 30)
    port = free_port()
    with open(work / "verification_lanes.out", "wb") as log:
        server = subprocess.Popen([str(ROOT / "tools" / "wine-run"), str(BUILD / "wineprefix"),
                                   str(BIN / "serve_control.exe"), str(port)],
                                  stdin=subprocess.PIPE, stdout=log, stderr=log)
        try:
            if not wait_until(lambda: listening(port), timeout=60):
                raise SystemExit("serve_control never listened")
            # Where the helper trusts the way to it, wherever the checkout lies.
            core = drive_c_path(BUILD / "wineprefix", genuine_copy(trusted_folder(BUILD / "wineprefix"),
                                                                   source=BIN / "stand_in_core.exe"))
            idle_stop, idle_start = medians(port, core)
            callers = [send(port, "/start", start_body(windows_path(huge), "")) for _ in range(HASHING_CALLERS)]
            time.sleep(0.5)  # every one of them hashing
            busy_stop, busy_start = medians(port, core)
            for caller in callers:
                caller.close()
        finally:
            server.stdin.close()
            server.wait(timeout=60)
    print(f"idle_stop_ms {idle_stop:.2f}")
    print(f"idle_start_ms {idle_start:.2f}")
    print(f"hashing_stop_ms {busy_stop:.2f}")
    print(f"hashing_start_ms {busy_start:.2f}")


if __name__ == "__main__":
    main()
