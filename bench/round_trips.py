"""System calls and Wine server requests per GET /ping (or another path), for any server under
Wine: counts that do not depend on the machine, unlike times.

    round_trips.py PROGRAM PORT [--requests N] [--connections C] [--http2] [--path PATH]

Attaches strace to every thread of the Wine process PROGRAM (its file name) serving on PORT, sends N requests
(one at a time on one keep-alive connection, or spread over C connections), detaches, and
prints per request:
  syscalls   every Linux system call of the server process and its threads;
  server     requests to the Wine server: writes and vectored writes on the process's request
             pipe, the one file every thread sends its requests through (each request is one
             such call, its reply read back on the thread's own reply pipe);
  waits      of those syscalls, futex and poll-type waits (threads parked and woken).
Warm-up requests before the count are not counted."""
import argparse
import collections
import pathlib
import re
import socket
import subprocess
import sys
import threading
import time


def pid_of(program, port):
    """The Linux pid of the Windows program started with `port` as an argument."""
    for proc in pathlib.Path("/proc").iterdir():
        try:
            command = (proc / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if proc.name.isdigit() and command and command[0].endswith(program.encode()) and str(port).encode() in command:
            return int(proc.name)
    sys.exit(f"{program} with port {port} is not running")


def http1_requests(port, count, connections, path="/ping"):
    get = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

    def one_connection(n):
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            for _ in range(n):
                sock.sendall(get)
                while True:
                    pending += sock.recv(1 << 20)
                    head, sep, rest = pending.partition(b"\r\n\r\n")
                    if sep:
                        length = int(re.search(rb"content-length: (\d+)", head, re.I).group(1))
                        if len(rest) >= length:
                            pending = rest[length:]
                            break
    threads = [threading.Thread(target=one_connection, args=(count // connections,)) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def http2_requests(port, count, connections, path="/ping"):
    subprocess.run(["h2load", "-n", str(count), "-c", str(connections), "-m", "1",
                    f"http://127.0.0.1:{port}{path}"], check=True, capture_output=True)


def count(program, port, requests, connections, http2, path="/ping", warm_up=100):
    pid = pid_of(program, port)
    send = lambda n: (http2_requests if http2 else http1_requests)(port, n, connections, path)  # noqa: E731
    send(max(warm_up, requests // 10))
    tids = [t.name for t in (pathlib.Path("/proc") / str(pid) / "task").iterdir()]
    out = pathlib.Path(f"/tmp/round-trips-{port}.strace")
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-yy", "-e", "trace=all", "-o", str(out),
                               *sum((["-p", t] for t in tids), [])], stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # attached
    send(requests)
    time.sleep(0.5)
    tracer.terminate()
    tracer.wait()
    calls = collections.Counter()
    server = waits = total = 0
    for line in out.read_text(errors="replace").splitlines():
        m = re.match(r"\d+\s+(\w+)\((.*)", line)
        if not m or "resumed>" in line[:60]:
            continue
        name, args = m.groups()
        total += 1
        calls[name] += 1
        if name in ("write", "writev") and re.match(r"\d+<pipe:", args):
            server += 1
        if name in ("futex", "poll", "ppoll", "epoll_wait", "epoll_pwait", "select", "pselect6"):
            waits += 1
    out.unlink()
    return total / requests, server / requests, waits / requests, calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", help="the server's file name, e.g. serve_control.exe")
    parser.add_argument("port", type=int)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--http2", action="store_true")
    parser.add_argument("--path", default="/ping")
    parser.add_argument("--detail", action="store_true")
    args = parser.parse_args()
    syscalls, server, waits, calls = count(args.program, args.port, args.requests, args.connections, args.http2,
                                           args.path)
    print(f"syscalls {syscalls:.2f} server {server:.2f} waits {waits:.2f}")
    if args.detail:
        for name, n in calls.most_common(12):
            print(f"  {name:16} {n / args.requests:.2f}")


if __name__ == "__main__":
    main()
