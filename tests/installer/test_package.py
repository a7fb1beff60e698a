"""The package as msiinfo reads it, and the recipe's answer to bad input; no Wine needed."""
import subprocess

import pytest

from conftest import BIN, PACKAGE, build_package, msi_table

# ServiceControl events (msidbServiceControlEvent*).
START_ON_INSTALL, STOP_ON_INSTALL, DELETE_ON_INSTALL = 0x1, 0x2, 0x8
START_ON_UNINSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL = 0x10, 0x20, 0x80


def test_service_is_installed_own_process_automatic_as_local_system():
    [service] = msi_table(PACKAGE, "ServiceInstall")
    assert service["Name"] == "OrvalinkHelperService"
    assert int(service["ServiceType"]) == 0x10, "SERVICE_WIN32_OWN_PROCESS"
    assert int(service["StartType"]) == 2, "SERVICE_AUTO_START"
    assert int(service["ErrorControl"]) & 0x8000, "a service that cannot be installed must fail the installation"
    assert service["StartName"] == "", "an empty account is LocalSystem"
    [helper] = [row for row in msi_table(PACKAGE, "File") if row["File"] == "HelperExe"]
    assert helper["Component_"] == service["Component_"] and helper["FileName"] == "helper.exe"


def test_service_is_started_at_install_stopped_at_install_and_uninstall_removed_at_uninstall():
    [control] = msi_table(PACKAGE, "ServiceControl")
    assert control["Name"] == "OrvalinkHelperService"
    assert int(control["Event"]) == START_ON_INSTALL | STOP_ON_INSTALL | STOP_ON_UNINSTALL | DELETE_ON_UNINSTALL
    assert control["Wait"] == "1"
    sequence = {row["Action"]: int(row["Sequence"]) for row in msi_table(PACKAGE, "InstallExecuteSequence")}
    # Stopped before its file is replaced, restarted after it is in place and configured.
    assert sequence["StopServices"] < sequence["DeleteServices"] < sequence["InstallFiles"] < \
        sequence["InstallServices"] < sequence["MsiConfigureServices"] < sequence["StartServices"]
    # The old release goes before anything of the new one is laid down.
    assert sequence["InstallValidate"] < sequence["RemoveExistingProducts"] < sequence["InstallInitialize"]


def test_service_restarts_after_a_crash():
    [recovery] = msi_table(PACKAGE, "MsiServiceConfigFailureActions")
    assert recovery["Name"] == "OrvalinkHelperService"
    assert int(recovery["Event"]) == 0x1 | 0x4, "applied at install and at repair"
    assert int(recovery["ResetPeriod"]) == 86400
    assert recovery["Actions"] == "1[~]1[~]1", "SC_ACTION_RESTART after each failure"
    assert [int(delay) for delay in recovery["DelayActions"].split("[~]")] == [5000, 5000, 60000]


def test_service_stopping_with_an_error_counts_as_a_failure_and_a_requested_stop_does_not():
    [flag] = msi_table(PACKAGE, "MsiServiceConfig")
    assert flag["Name"] == "OrvalinkHelperService"
    assert int(flag["Event"]) == 0x1 | 0x4, "applied at install and at repair"
    assert (int(flag["ConfigType"]), flag["Argument"]) == (4, "1"), "SERVICE_CONFIG_FAILURE_ACTIONS_FLAG set"
    assert flag["Component_"] == "Helper"


def test_service_is_an_event_source_whose_texts_are_in_helper_exe():
    source = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\OrvalinkHelperService"
    rows = {row["Name"]: row for row in msi_table(PACKAGE, "Registry") if row["Key"] == source}
    assert {name: (int(row["Root"]), row["Value"], row["Component_"]) for name, row in rows.items()} == {
        "EventMessageFile": (2, "#%[#HelperExe]", "Helper"),  # HKLM, REG_EXPAND_SZ, helper.exe's path
        "TypesSupported": (2, "#7", "Helper"),  # errors, warnings and information
    }


def test_package_is_per_machine_x64_and_keeps_program_files_rights():
    suminfo = subprocess.run(["msiinfo", "suminfo", str(PACKAGE)], capture_output=True, text=True, check=True).stdout
    assert "Template: x64;1033" in suminfo
    properties = {row["Property"]: row["Value"] for row in msi_table(PACKAGE, "Property")}
    assert properties["ALLUSERS"] == "1"
    directories = {row["Directory"]: row for row in msi_table(PACKAGE, "Directory")}
    assert (directories["INSTALLDIR"]["Directory_Parent"], directories["INSTALLDIR"]["DefaultDir"]) == \
        ("ProgramFiles64Folder", "Orvalink")
    assert all(int(row["Attributes"]) & 0x100 for row in msi_table(PACKAGE, "Component")), "every component 64-bit"
    tables = subprocess.run(["msiinfo", "tables", str(PACKAGE)], capture_output=True, text=True, check=True).stdout
    assert not {"LockPermissions", "MsiLockPermissionsEx"} & set(tables.split()), "the package changes access rights"


def test_component_guids_stay_the_same_from_build_to_build(tmp_path):
    newer = tmp_path / "Orvalink-99.0.0-x64.msi"
    built = build_package(newer, VERSION="99.0.0")
    assert built.returncode == 0, built.stderr
    components = {row["Component"]: row["ComponentId"] for row in msi_table(PACKAGE, "Component")}
    assert {row["Component"]: row["ComponentId"] for row in msi_table(newer, "Component")} == components
    product = {row["Property"]: row["Value"] for row in msi_table(PACKAGE, "Property")}
    rebuilt = {row["Property"]: row["Value"] for row in msi_table(newer, "Property")}
    assert rebuilt["UpgradeCode"] == product["UpgradeCode"]
    assert rebuilt["ProductCode"] != product["ProductCode"], "a new version must be a new product"


@pytest.mark.parametrize("settings, message", [
    ({"VERSION": "1.0"}, 'the version "1.0" is not a Windows Installer product version'),
    ({"VERSION": "256.0.0"}, "at most 255.255.65535"),
    ({"CORE": BIN / "Orvalink.exe"}, "but the helper starts only"),
    ({"PLUGINS": BIN / "data"}, "lacks app_links_plugin.dll"),
    ({"APPLICATION": BIN}, "lacks app.so"),
    ({"ENGINE": BIN / "no_such_engine.dll"}, "ENGINE: no such file"),
], ids=["short_version", "version_out_of_range", "core_the_helper_refuses", "plugins_missing", "application_missing",
        "engine_missing"])
def test_bad_settings_stop_the_build_with_a_clear_error(tmp_path, settings, message):
    output = tmp_path / "Orvalink.msi"
    built = build_package(output, **settings)
    assert built.returncode != 0
    assert message in built.stderr.replace("\n  ", " "), built.stderr
    assert not output.exists()
