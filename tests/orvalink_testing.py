"""What the Linux-side tests and benchmarks share: where the build is, Wine paths, free ports."""
import fcntl
import os
import pathlib
import random
import re
import shutil
import socket
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("ORVALINK_BUILD", ROOT / "build" / "mingw"))
BIN = BUILD / "bin"
WINE_RUN = ROOT / "tools" / "wine-run"


def windows_path(path):
    """The path as a program under Wine names it (Wine maps / to drive Z:)."""
    return "Z:" + str(path).replace("/", "\\")


def drive_c_path(prefix, path):
    """The path, on `prefix`'s own C: drive, as a program under Wine names it."""
    return "C:\\" + str(pathlib.Path(path).relative_to(pathlib.Path(prefix) / "drive_c")).replace("/", "\\")


def trusted_folder(prefix):
    """A fresh folder for genuine cores on `prefix`'s own C: drive (remove it with shutil.rmtree).
    The helper starts the core only by a way that only administrators can change, and under Wine
    the way to a file on that drive ends at the drive's root, whatever lies above the prefix: a
    checkout under /tmp (which anyone may add to) included. No folder on the way is writable by
    others, whatever the umask."""
    base = pathlib.Path(prefix) / "drive_c" / "orvalink-tests"
    base.mkdir(parents=True, exist_ok=True)
    for folder in (base.parent, base):
        os.chmod(folder, os.stat(folder).st_mode & ~0o022)
    folder = pathlib.Path(tempfile.mkdtemp(dir=base))
    os.chmod(folder, 0o755)
    return folder


def genuine_copy(folder, name="core.exe", source=None):
    """A copy of the stand-in core (this build's, or `source`) in `folder` (made if missing),
    readable by all, writable by its owner alone."""
    folder = pathlib.Path(folder)
    folder.mkdir(mode=0o755, parents=True, exist_ok=True)
    shutil.copyfile(source or BIN / "stand_in_core.exe", folder / name)
    os.chmod(folder / name, 0o755)
    return folder / name


# Ports this process has claimed (see free_port): held open, so that the claims last as long as it.
_CLAIMED_PORTS = []


def free_port():
    """A port of 127.0.0.1 that nothing is bound to, for a server of this process. It lies below the
    range that the kernel hands out to outgoing connections, so that no client of a suite running
    beside this one can take it as its own end before the server binds it, and it is claimed (a
    lock on a file named after it) for this process's lifetime, so that no other suite picks it
    too."""
    low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    claims = pathlib.Path(tempfile.gettempdir()) / f"orvalink-ports-{os.getuid()}"
    claims.mkdir(mode=0o700, exist_ok=True)
    for _ in range(1000):
        port = random.randrange(10000, max(low, 10001))
        claim = open(claims / str(port), "w")
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        _CLAIMED_PORTS.append(claim)
        return port
    raise AssertionError("no port of 127.0.0.1 is free below the range for outgoing connections")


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


CONTROL_PORT = 47890  # the service's own port


def listening(port=CONTROL_PORT):
    """True when something accepts connections on 127.0.0.1:`port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_until(predicate, timeout=60, interval=0.1):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def running_with(marker):
    """How many processes have `marker` on their command line (under Wine, a Windows program's
    own command line)."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                count += marker.encode() in cmdline.read()
        except OSError:
            pass  # ended meanwhile
    return count
