"""The hub's folders are its layers: pure/ below os/ below server/. A layer includes only from
itself and the layers below it, and nothing in pure/ includes a Windows header, so that the pure
layer also builds natively for the fuzzer. Only our own include lines are read: what a library
includes (Boost.Asio pulls in Winsock under mingw) is the library's business.

Run by ctest as: /usr/bin/python3 -m pytest tests/layers
"""
import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = ROOT / "helper" / "service" / "hub"

# Each layer and the layers it may include from.
LAYERS = {
    "pure": {"pure"},
    "os": {"pure", "os"},
    "server": {"pure", "os", "server"},
}
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inl", ".ipp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The Windows SDK, the Windows-only C runtime headers, and the Windows parts of Boost.
WINDOWS_HEADER = re.compile(
    r"(?i)^(windows|windef|winbase|winnt|winerror|winternl|winioctl|winreg|winuser|winsvc|wincrypt"
    r"|winsock2?|ws2def|ws2ipdef|ws2tcpip|mswsock|mstcpip|iphlpapi|bcrypt|ncrypt|psapi|tlhelp32"
    r"|shellapi|shlobj|shlwapi|objbase|combaseapi|sddl|aclapi|userenv|ntstatus|fileapi|handleapi"
    r"|processthreadsapi|synchapi|errhandlingapi|libloaderapi|sysinfoapi|memoryapi|ioapiset"
    r"|io|direct|process|conio|tchar)\.h$"
    r"|^boost/(asio/windows|winapi)/")


def layer_of(path, hub):
    """The hub layer that `path` lies in, or None when it lies outside the hub's layers."""
    try:
        first = pathlib.Path(os.path.normpath(path)).relative_to(hub).parts[0]
    except (ValueError, IndexError):
        return None
    return first if first in LAYERS else None


def included_file(source, name, hub):
    """The file a quoted include names, found as the compiler does: beside the includer first,
    then under the hub folder, the include root of every layer."""
    beside = pathlib.Path(os.path.normpath(source.parent / name))
    return beside if beside.is_file() else pathlib.Path(os.path.normpath(hub / name))


def breaches(hub):
    """(file, line number, line, why) for every include line that crosses a layer's bounds, and
    how many source files were read."""
    found, read = [], 0
    for layer, allowed in LAYERS.items():
        for source in sorted((hub / layer).rglob("*")):
            if not source.is_file() or source.suffix not in SOURCES:
                continue
            read += 1
            lines = source.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, name = match.group(1) == '"', match.group(2).strip()
                why = None
                if layer == "pure" and WINDOWS_HEADER.search(name):
                    why = f"the pure layer includes the Windows header {name}"
                elif quoted:
                    target = layer_of(included_file(source, name, hub), hub)
                    if target is None and layer == "pure":
                        why = f"the pure layer includes {name}, from outside its folder"
                    elif target is not None and target not in allowed:
                        why = f"the {layer} layer includes {name}, from the {target} layer above it"
                if why:
                    found.append((source.relative_to(hub), number, line.strip(), why))
    return found, read


def report(found):
    return "\n".join(f"{path}:{number}: {line}  ({why})" for path, number, line, why in found)


def test_each_layer_includes_only_itself_and_the_layers_below():
    found, read = breaches(HUB)
    assert read > 0, f"no sources under {HUB}"
    if found:
        pytest.fail("include lines that cross the hub's layers:\n" + report(found), pytrace=False)


# The check on a small hub of its own: one line at a time in a file of each layer.
CASES = [
    ("pure", '#include "pure/utf8.h"', None),
    ("pure", '#include "utf8.h"', None),  # beside the includer
    ("pure", "#include <string>", None),
    ("pure", "#include <boost/asio/awaitable.hpp>", None),
    ("pure", "// #include <windows.h>", None),
    ("pure", "#include <windows.h>", "Windows header windows.h"),
    ("pure", "  #  include <WinSock2.h>", "Windows header WinSock2.h"),
    ("pure", '#include "bcrypt.h"', "Windows header bcrypt.h"),
    ("pure", "#include <boost/asio/windows/object_handle.hpp>", "Windows header boost/asio/windows/"),
    ("pure", '#include "os/core_slot.h"', "from the os layer above it"),
    ("pure", '#include "server/runtime.h"', "from the server layer above it"),
    ("pure", '#include "../os/core_slot.h"', "from the os layer above it"),
    ("pure", '#include "pure/../server/runtime.h"', "from the server layer above it"),
    ("pure", '#include "unique_resource.h"', "from outside its folder"),
    ("os", '#include "pure/utf8.h"', None),
    ("os", "#include <windows.h>", None),
    ("os", '#include "unique_resource.h"', None),
    ("os", '#include "server/runtime.h"', "from the server layer above it"),
    ("server", '#include "os/core_slot.h"', None),
]


@pytest.mark.parametrize("layer,line,why", CASES, ids=[f"{c[0]}: {c[1].strip()}" for c in CASES])
def test_the_check_names_the_file_and_line_that_cross(tmp_path, layer, line, why):
    for header in ("pure/utf8.h", "os/core_slot.h", "server/runtime.h"):
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text("#pragma once\n")
    source = tmp_path / layer / "unit.cpp"
    source.write_text("#include <gtest/gtest.h>\n\n" + line + "\n")

    found, _ = breaches(tmp_path)
    if why is None:
        assert found == [], report(found)
    else:
        where = [(path, number) for path, number, _, _ in found]
        assert where == [(source.relative_to(tmp_path), 3)], report(found)
        assert why in found[0][3], report(found)
