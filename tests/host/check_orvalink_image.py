"""What the built Orvalink.exe declares to Windows: subsystem, import and export tables, resources.

Run by ctest as: /usr/bin/python3 -m pytest tests/host/check_orvalink_image.py --image <bin>/Orvalink.exe
"""
import struct
import xml.etree.ElementTree as ElementTree

import pefile
import pytest

LIBRARIES = {
    "flutter_windows.dll",
    "app_links_plugin.dll",
    "connectivity_plus_plugin.dll",
    "desktop_webview_window_plugin.dll",
    "dynamic_color_plugin.dll",
    "file_selector_windows_plugin.dll",
    "flutter_js_plugin.dll",
    "hotkey_manager_windows_plugin.dll",
    "permission_handler_windows_plugin.dll",
    "proxy_plugin.dll",
    "screen_retriever_windows_plugin.dll",
    "tray_manager_plugin.dll",
    "url_launcher_windows_plugin.dll",
    "webview_windows_plugin.dll",
    "window_ext_plugin.dll",
    "window_manager_plugin.dll",
}

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


@pytest.fixture(scope="module")
def image(request):
    return pefile.PE(request.config.getoption("image"))


def resource_entries(image, kind):
    for entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            return {child.id: child for child in entry.directory.entries}
    return {}


def resource_bytes(image, entry):
    data = entry.directory.entries[0].data.struct
    return image.get_data(data.OffsetToData, data.Size)


def test_is_a_64_bit_graphical_program(image):
    assert image.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert image.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]


def test_import_table_binds_the_engine_and_the_fifteen_plugin_libraries(image):
    imported = {entry.dll.decode().lower(): {i.name.decode() for i in entry.imports if i.name}
                for entry in image.DIRECTORY_ENTRY_IMPORT}
    missing = LIBRARIES - imported.keys()
    assert not missing, f"not bound at load time: {sorted(missing)}"
    assert "SendAppLink" in imported["app_links_plugin.dll"]
    assert not hasattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT"), "libraries bound late through delay-load"


def test_export_table_holds_the_firebase_core_entry_point(image):
    names = {symbol.name.decode() for symbol in image.DIRECTORY_ENTRY_EXPORT.symbols if symbol.name}
    assert "FirebaseCorePluginCApiRegisterWithRegistrar" in names


def test_icon_group_101_holds_one_image(image):
    groups = resource_entries(image, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    assert 101 in groups, f"icon groups: {sorted(groups)}"
    reserved, kind, count = struct.unpack_from("<HHH", resource_bytes(image, groups[101]))
    assert (reserved, kind, count) == (0, 1, 1)


def test_manifest_asks_for_invoker_rights_per_monitor_v2_and_the_four_systems(image):
    manifests = resource_entries(image, pefile.RESOURCE_TYPE["RT_MANIFEST"])
    assert list(manifests) == [1], "one process manifest expected"
    root = ElementTree.fromstring(resource_bytes(image, manifests[1]))
    level = root.find(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    awareness = root.find(".//{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")
    assert awareness.text.strip() == "PerMonitorV2"
    systems = {os.get("Id") for os in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
    assert systems == SUPPORTED_OS


def test_version_resource_holds_the_release_values(image):
    fixed = image.VS_FIXEDFILEINFO[0]
    version = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
               fixed.FileVersionLS & 0xFFFF)
    product = (fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF, fixed.ProductVersionLS >> 16,
               fixed.ProductVersionLS & 0xFFFF)
    assert version == product == (1, 0, 5, 37361)
    strings = {}
    for info in image.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    expected = {
        "FileVersion": "1.0.5+2026082801",
        "ProductVersion": "1.0.5+2026082801",
        "FileDescription": "Orvalink",
        "InternalName": "Orvalink",
        "ProductName": "Orvalink",
        "OriginalFilename": "Orvalink.exe",
    }
    assert {key: strings.get(key) for key in expected} == expected
