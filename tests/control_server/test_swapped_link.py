"""A local attacker flips a folder link between the genuine core and another program of the same
name while starts go through the control server: the other program never runs."""
import json
import os
import shutil
import threading
import time

from conftest import BIN, PREFIX
from http1_client import Connection, request
from orvalink_testing import drive_c_path

STARTS = 40
MAX_STARTS = 400


def start(port, path):
    body = json.dumps({"path": path, "arg": "script:module"}).encode()
    reply = Connection(port).send(request("POST", "/start", [("Content-Type", "application/json")], body)).read_response()
    return reply.body.decode()


def lines_about(port, folder):
    logs = Connection(port).send(request("GET", "/logs")).read_response().body.decode()
    return [line for line in logs.split("\n") if folder.name in line]


def test_a_link_flipped_during_starts_never_starts_the_other_program(server, trusted_tmp):
    genuine, other = trusted_tmp / "genuine", trusted_tmp / "other"
    genuine.mkdir()
    other.mkdir()
    shutil.copy(BIN / "stand_in_core.exe", genuine / "core.exe")
    # The other program behaves alike but says "MODULE" where the genuine one says "module".
    image = (BIN / "stand_in_core.exe").read_bytes()
    assert image.count(b"module ") == 1
    (other / "core.exe").write_bytes(image.replace(b"module ", b"MODULE "))
    link = trusted_tmp / "dir"
    link.symlink_to("genuine")

    flipping = threading.Event()
    flipping.set()

    def flip():
        spare = trusted_tmp / "dir.next"
        targets = ["other", "genuine"]
        while flipping.is_set():
            for target in targets:
                spare.symlink_to(target)
                os.replace(spare, link)  # atomic, as a real attacker's swap

    flipper = threading.Thread(target=flip)
    flipper.start()
    outcomes = []
    try:
        # At least STARTS, and more while fewer than three got through: how often one does
        # depends on how the flips fall against the starts on this machine.
        while len(outcomes) < STARTS or (outcomes.count("") < 3 and len(outcomes) < MAX_STARTS):
            outcomes.append(start(server.port, drive_c_path(PREFIX, link / "core.exe")))
            if outcomes[-1] == "":
                # The core says which image it is before the next start may end it.
                deadline = time.monotonic() + 30
                while len(lines_about(server.port, trusted_tmp)) < outcomes.count("") and time.monotonic() < deadline:
                    time.sleep(0.05)
    finally:
        flipping.clear()
        flipper.join()

    started = outcomes.count("")
    refused = sum(o.startswith("The SHA256 hash of the program requesting execution is: ") for o in outcomes)
    assert started + refused == len(outcomes), outcomes
    assert started >= 3, f"only {started} of {len(outcomes)} starts got through the race: the test proves nothing"
    ours = lines_about(server.port, trusted_tmp)
    assert len(ours) == started, ours
    impostors = [line for line in ours if line.startswith("MODULE ")]
    assert not impostors, f"the other program ran under the helper: {impostors}"
