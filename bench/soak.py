"""Soak driver; run through bench/soak."""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from orvalink_testing import BIN, BUILD, ROOT, WINE_RUN, drive_c_path, genuine_copy, trusted_folder, windows_path  # noqa: E402

PREFIX = BUILD / "soak-wineprefix"
NAME = "OrvalinkHelperService"
URL = "http://127.0.0.1:47890"
TARGET = int(os.environ.get("SOAK_REQUESTS", "1000000"))
ROUND_SECONDS = 30
MAX_ROUNDS = 20
WARM_UP_ROUNDS = 2


def wine(*args):
    return subprocess.run([str(WINE_RUN), str(PREFIX), *map(str, args)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def http(path, body=None):
    request = urllib.request.Request(URL + path, data=body,
                                     headers={"Content-Type": "application/json"} if body else {})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return reply.read().decode()


def helper_rss_kib():
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if b"helper.exe" in (entry / "cmdline").read_bytes() and \
                    f"WINEPREFIX={PREFIX}".encode() in (entry / "environ").read_bytes():
                status = (entry / "status").read_text()
                return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1))
        except OSError:
            continue
    sys.exit("helper.exe is not running")


def load_round(digest, seconds):
    """wrk and h2load at once, 32 connections each; returns (requests, wrong replies, errors)."""
    env = {**os.environ, "SOAK_DIGEST": digest}
    wrk = subprocess.Popen(["wrk", "-t2", "-c32", f"-d{seconds}s", "-s", str(ROOT / "bench" / "soak_http1.lua"),
                            f"{URL}/"], stdout=subprocess.PIPE, text=True, env=env)
    with tempfile.TemporaryDirectory() as scratch:
        uris = pathlib.Path(scratch, "uris")
        uris.write_text(f"{URL}/ping\n{URL}/logs\n")
        start = pathlib.Path(scratch, "start.json")
        start.write_text(json.dumps({"path": "Z:\\no\\such\\program.exe", "arg": "x"}))
        gets = subprocess.Popen(["h2load", "-c24", "-m4", "-D", str(seconds), "-i", str(uris)],
                                stdout=subprocess.PIPE, text=True)
        posts = subprocess.Popen(["h2load", "-c8", "-m4", "-D", str(seconds), "-d", str(start),
                                  "-H", "content-type: application/json", f"{URL}/start"],
                                 stdout=subprocess.PIPE, text=True)
        outputs = [gets.communicate()[0], posts.communicate()[0]]
    wrk_out = wrk.communicate()[0]
    figures = dict(line.split() for line in wrk_out.splitlines() if line.startswith("http1_"))
    requests, wrong, errors = int(figures["http1_requests"]), int(figures["http1_wrong"]), int(figures["http1_errors"])
    for out in outputs:
        done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                         out)
        codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
        requests += int(done.group(1))
        wrong += int(codes.group(2)) + int(codes.group(3)) + int(codes.group(4))
        errors += int(done.group(3)) + int(done.group(4))
    return requests, wrong, errors, figures["http1_kinds"]


def main():
    wine("sc", "delete", NAME)
    wine("sc", "create", NAME, "binpath=", windows_path(BIN / "helper.exe"))
    wine("sc", "start", NAME)
    for _ in range(300):
        try:
            digest = http("/ping")
            break
        except OSError:
            time.sleep(0.2)
    else:
        sys.exit("the service did not answer")
    try:
        # Where the service trusts the way to it, wherever the checkout lies.
        core = drive_c_path(PREFIX, genuine_copy(trusted_folder(PREFIX)))
        assert http("/start", json.dumps({"path": core, "arg": "script:stream=5"}).encode()) == ""

        for _ in range(WARM_UP_ROUNDS):  # the allocators reach their working size under this mix
            load_round(digest, ROUND_SECONDS)
        time.sleep(2)
        warm = helper_rss_kib()
        total = wrong = errors = 0
        started = time.monotonic()
        rounds = 0
        while total < TARGET and rounds < MAX_ROUNDS:
            requests, bad, failed, kinds = load_round(digest, ROUND_SECONDS)
            total, wrong, errors, rounds = total + requests, wrong + bad, errors + failed, rounds + 1
            print(f"  round {rounds}: {requests} requests ({kinds} ping/logs/start over HTTP/1.1), "
                  f"{bad} wrong, {failed} errors; helper {helper_rss_kib()} KiB", flush=True)
        elapsed = time.monotonic() - started
        time.sleep(3)
        after = helper_rss_kib()
        still = http("/ping") == digest
        assert http("/stop", b"") == ""
    finally:
        wine("sc", "stop", NAME)
        wine("sc", "delete", NAME)
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": str(PREFIX)})

    print(f"Soak: {total} requests in {elapsed:.0f} s ({total / elapsed:.0f} req/s) from 64 clients, "
          f"{wrong} wrong replies, {errors} errors; service answers afterwards: {still}")
    print(f"Helper memory: {warm} KiB after warm-up, {after} KiB after the soak ({(after - warm) / warm * 100:+.1f}%, "
          f"goal within 10%)")


if __name__ == "__main__":
    main()
