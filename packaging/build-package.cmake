# Builds the Orvalink MSI package:
#   cmake -DSETTINGS=<build>/packaging/package-settings.cmake [-DNAME=value ...] -P build-package.cmake
# SETTINGS holds what the build configured; a -D given here wins over it, which is how a package of
# another version or with other binaries is made from the same recipe.
#
#   VERSION       product version, major.minor.build[.revision]
#   HOST ENGINE HELPER   Orvalink.exe, flutter_windows.dll, helper.exe
#   PLUGINS       folder holding the fifteen plug-in libraries
#   APPLICATION   the Flutter application folder, installed as "data"
#   CORE          a core program to install beside the host; empty for none
#   DIGEST        the ExpectedCoreDigest the helper was built with, or
#   DIGEST_OF     the file whose SHA-256 it is (the stand-in core, when no digest was configured)
#   OUTPUT        the .msi to write; WORK a scratch folder
#   WIXL MSIBUILD SOURCE   the tools and the WiX source
#   SIGNING SIGN_FILE      the signing settings and cmake/sign-file.cmake, which signs the package
#
# HOST and HELPER are the signed programs; the outside parts (ENGINE, PLUGINS, CORE) go in as they came.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SETTINGS)
  message(FATAL_ERROR "build-package.cmake: give -DSETTINGS=<build>/packaging/package-settings.cmake")
endif()
include("${SETTINGS}")

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "Orvalink package: ${text}")
endfunction()

# --- What goes in, checked before anything is built ---------------------------------------------
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.[0-9]+)?$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  fail("the version \"${VERSION}\" is not a Windows Installer product version "
       "(major.minor.build, at most 255.255.65535)")
endif()

foreach(setting HOST ENGINE HELPER)
  if(NOT EXISTS "${${setting}}" OR IS_DIRECTORY "${${setting}}")
    fail("${setting}: no such file \"${${setting}}\"")
  endif()
endforeach()

set(plugin_libraries
  app_links_plugin connectivity_plus_plugin desktop_webview_window_plugin dynamic_color_plugin
  file_selector_windows_plugin flutter_js_plugin hotkey_manager_windows_plugin
  permission_handler_windows_plugin proxy_plugin screen_retriever_windows_plugin tray_manager_plugin
  url_launcher_windows_plugin webview_windows_plugin window_ext_plugin window_manager_plugin)
foreach(library IN LISTS plugin_libraries)
  if(NOT EXISTS "${PLUGINS}/${library}.dll")
    fail("the plug-in folder \"${PLUGINS}\" lacks ${library}.dll; the host binds all fifteen plug-ins when it loads")
  endif()
endforeach()

# The engine refuses to run an application folder without these.
foreach(part app.so icudtl.dat flutter_assets)
  if(NOT EXISTS "${APPLICATION}/${part}")
    fail("the application folder \"${APPLICATION}\" lacks ${part}")
  endif()
endforeach()

# A core that the helper would refuse to start must not ship as the genuine one.
if(CORE)
  if(NOT EXISTS "${CORE}" OR IS_DIRECTORY "${CORE}")
    fail("CORE: no such file \"${CORE}\"")
  endif()
  if(NOT DIGEST)
    file(SHA256 "${DIGEST_OF}" DIGEST)
  endif()
  file(SHA256 "${CORE}" core_digest)
  if(NOT core_digest STREQUAL DIGEST)
    fail("the core \"${CORE}\" has the digest ${core_digest}, but the helper starts only ${DIGEST}; "
         "give the core built for ExpectedCoreDigest, or none")
  endif()
endif()

# --- The application folder as components with stable identities -------------------------------
# Identifiers and GUIDs derive from the path under "data", so a file keeps its component from
# build to build, as Windows Installer requires.
set(application_namespace 9CEB4C24-9E1D-4349-BBB7-D0F2C97E67E6)
function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
function(directory_id out relative)
  if(relative STREQUAL "")
    set(${out} ApplicationFolder PARENT_SCOPE)
  else()
    string(MD5 hash "${relative}")
    set(${out} "app_dir_${hash}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE application_files RELATIVE "${APPLICATION}" LIST_DIRECTORIES false "${APPLICATION}/*")
list(SORT application_files)
set(directories "")
set(fragment "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n  <Fragment>\n")
set(references "")
foreach(relative IN LISTS application_files)
  get_filename_component(folder "${relative}" DIRECTORY)
  # Declare each folder once, after its parent.
  set(chain "")
  set(walk "${folder}")
  while(NOT walk STREQUAL "" AND NOT walk IN_LIST directories)
    list(PREPEND chain "${walk}")
    get_filename_component(walk "${walk}" DIRECTORY)
  endwhile()
  foreach(declared IN LISTS chain)
    list(APPEND directories "${declared}")
    get_filename_component(parent "${declared}" DIRECTORY)
    get_filename_component(name "${declared}" NAME)
    directory_id(parent_id "${parent}")
    directory_id(id "${declared}")
    xml_escape(name "${name}")
    string(APPEND fragment "    <DirectoryRef Id=\"${parent_id}\"><Directory Id=\"${id}\" Name=\"${name}\"/></DirectoryRef>\n")
  endforeach()

  string(MD5 hash "${relative}")
  string(UUID guid NAMESPACE ${application_namespace} NAME "data/${relative}" TYPE SHA1 UPPER)
  get_filename_component(name "${relative}" NAME)
  directory_id(folder_id "${folder}")
  xml_escape(name "${name}")
  file(RELATIVE_PATH source "${WORK}" "${APPLICATION}/${relative}")
  xml_escape(source "${source}")
  string(APPEND fragment
    "    <DirectoryRef Id=\"${folder_id}\"><Component Id=\"app_${hash}\" Guid=\"${guid}\" Win64=\"yes\">"
    "<File Id=\"app_file_${hash}\" Name=\"${name}\" Source=\"${source}\" KeyPath=\"yes\"/></Component></DirectoryRef>\n")
  string(APPEND references "      <ComponentRef Id=\"app_${hash}\"/>\n")
endforeach()
string(APPEND fragment "  </Fragment>\n  <Fragment>\n    <ComponentGroup Id=\"ApplicationFiles\">\n${references}"
                       "    </ComponentGroup>\n  </Fragment>\n</Wix>\n")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/application.wxs" "${fragment}")

# --- The package ---------------------------------------------------------------------------------
# One product code per version: a rebuild of a version is the same product, a new version a
# major upgrade of it.
string(UUID product_code NAMESPACE 527A1A9D-1D0F-490A-8E4E-85C2E124035A NAME "Orvalink ${VERSION}" TYPE SHA1 UPPER)
# wixl takes only relative source paths; it runs in WORK.
foreach(setting HOST ENGINE HELPER PLUGINS CORE)
  if(${setting})
    file(RELATIVE_PATH relative_${setting} "${WORK}" "${${setting}}")
  endif()
endforeach()
set(defines -D Version=${VERSION} -D ProductCode=${product_code} -D Host=${relative_HOST}
            -D Engine=${relative_ENGINE} -D Helper=${relative_HELPER} -D Plugins=${relative_PLUGINS})
if(CORE)
  get_filename_component(core_name "${CORE}" NAME)
  list(APPEND defines -D Core=${relative_CORE} -D CoreName=${core_name})
endif()

set(unfinished "${WORK}/package.msi")
file(REMOVE "${unfinished}")
execute_process(
  COMMAND "${WIXL}" --arch x64 ${defines} -o "${unfinished}" "${SOURCE}" "${WORK}/application.wxs"
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("wixl failed:\n${output}")
endif()

# What wixl cannot express is added to the package directly:
# - service recovery: the service manager restarts the helper after a crash (5 s, 5 s, then 60 s;
#   the count resets after a day), and after a stop with an error (the failure-actions flag;
#   a requested stop reports no error and is left alone), applied by MsiConfigureServices between
#   InstallServices and StartServices;
# - the event source's message file is REG_EXPAND_SZ, as Windows reads it (wixl writes a string);
# - the service is vital (wixl drops ServiceInstall/@Vital): an installation whose service
#   cannot be registered rolls back instead of leaving a host without its helper.
file(WRITE "${WORK}/MsiServiceConfigFailureActions.idt"
  "MsiServiceConfigFailureActions\tName\tEvent\tResetPeriod\tRebootMessage\tCommand\tActions\tDelayActions\tComponent_\n"
  "s72\ts255\ti2\tI4\tL255\tL255\tS255\tS255\ts72\n"
  "MsiServiceConfigFailureActions\tMsiServiceConfigFailureActions\n"
  "HelperRecovery\tOrvalinkHelperService\t5\t86400\t\t\t1[~]1[~]1\t5000[~]5000[~]60000\tHelper\n")
# ConfigType 4 is SERVICE_CONFIG_FAILURE_ACTIONS_FLAG; the argument 1 sets it.
file(WRITE "${WORK}/MsiServiceConfig.idt"
  "MsiServiceConfig\tName\tEvent\tConfigType\tArgument\tComponent_\n"
  "s72\ts255\ti2\ti4\tS0\ts72\n"
  "MsiServiceConfig\tMsiServiceConfig\n"
  "HelperRecoveryOnError\tOrvalinkHelperService\t5\t4\t1\tHelper\n")
execute_process(
  COMMAND "${MSIBUILD}" "${unfinished}" -i "${WORK}/MsiServiceConfigFailureActions.idt"
          -i "${WORK}/MsiServiceConfig.idt"
          -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('MsiConfigureServices', 5850)"
          -q "UPDATE `ServiceInstall` SET `ErrorControl` = 32769 WHERE `ServiceInstall` = 'HelperService'"
          -q "UPDATE `Registry` SET `Value` = '#%[#HelperExe]' WHERE `Name` = 'EventMessageFile'"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("msibuild could not add the service recovery settings:\n${output}")
endif()

# Signed last: a signature covers every stream, so nothing may change the package after it.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DSETTINGS=${SIGNING} -DIN=${unfinished} -DOUT=${OUTPUT} -P "${SIGN_FILE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE "${unfinished}")
if(NOT status EQUAL 0)
  # The signing script's own words, without the frame CMake puts around them.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  string(REGEX REPLACE ".*(Orvalink signing: .*) Call Stack .*" "\\1" output "${output}")
  fail("the package could not be signed. ${output}")
endif()
message(STATUS "Orvalink package ${VERSION}: ${OUTPUT}")
