# Signs one PE file or MSI package with Authenticode (osslsigncode):
#   cmake -DSETTINGS=<build>/signing/signing-settings.cmake -DIN=<file> -DOUT=<file> [-DNAME=value ...] -P sign-file.cmake
# SETTINGS holds what the build configured; a -D given here wins over it.
#
#   MODE               test (the build tree's own test certificate), pkcs12 or pkcs11
#   CERTS KEY          test: the certificate (PEM) and its unencrypted key
#   PKCS12             pkcs12: the file holding the key and the certificate chain
#   PKCS11_MODULE PKCS11_KEY PKCS11_CERT   pkcs11: the token's module, the key's id or URI, and
#                      the certificate chain (a PEM file, or the certificate's id or URI on the token)
#   PASSWORD_VARIABLE  the environment variable holding the PKCS#12 password or the token's PIN
#   TIMESTAMP_URL      an RFC 3161 timestamp server, or empty
#   DESCRIPTION URL    what Windows shows as the signed content's name and link
#   OSSLSIGNCODE
#
# The password travels from the environment to osslsigncode's standard input through a pipe
# (printenv NAME | osslsigncode -readpass ...): it is never on a command line that ps shows, in a
# file or in what this script prints.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SETTINGS)
  message(FATAL_ERROR "sign-file.cmake: give -DSETTINGS=<build>/signing/signing-settings.cmake")
endif()
include("${SETTINGS}")

function(fail)
  string(JOIN "" text ${ARGN})
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "Orvalink signing: ${text}")
endfunction()

if(NOT EXISTS "${IN}" OR IS_DIRECTORY "${IN}")
  fail("no such file to sign: \"${IN}\"")
endif()

# Reads the secret from our standard input. osslsigncode 2.9 takes "-" for it and cannot read
# /dev/stdin; older releases (Debian bookworm's 2.5) take only a path and read /dev/stdin fine.
function(stdin_password_path out)
  execute_process(COMMAND "${OSSLSIGNCODE}" -v OUTPUT_VARIABLE version ERROR_QUIET)
  if(version MATCHES "osslsigncode ([0-9]+)\\.([0-9]+)" AND
     (CMAKE_MATCH_1 GREATER 2 OR (CMAKE_MATCH_1 EQUAL 2 AND CMAKE_MATCH_2 GREATER_EQUAL 9)))
    set(${out} "-" PARENT_SCOPE)
  else()
    set(${out} /dev/stdin PARENT_SCOPE)
  endif()
endfunction()

function(require_password_variable what)
  if(NOT PASSWORD_VARIABLE MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    fail("\"${PASSWORD_VARIABLE}\" is not the name of an environment variable (ORVALINK_SIGNING_PASSWORD_VARIABLE)")
  endif()
  if(NOT DEFINED ENV{${PASSWORD_VARIABLE}})
    fail("the environment variable ${PASSWORD_VARIABLE} is not set; it must hold ${what} when the build signs")
  endif()
endfunction()

# Arguments are gathered as bracket-quoted text, not as a CMake list: a PKCS#11 URI holds ";".
set(arguments "")
function(argument)
  foreach(index RANGE ${ARGC})
    if(index LESS ARGC)
      string(APPEND arguments " [==[${ARGV${index}}]==]")
    endif()
  endforeach()
  set(arguments "${arguments}" PARENT_SCOPE)
endfunction()

set(password_pipe "")
if(MODE STREQUAL "test")
  argument(-certs "${CERTS}" -key "${KEY}")
elseif(MODE STREQUAL "pkcs12")
  if(NOT EXISTS "${PKCS12}" OR IS_DIRECTORY "${PKCS12}")
    fail("no such PKCS#12 file: \"${PKCS12}\" (ORVALINK_SIGNING_PKCS12)")
  endif()
  require_password_variable("the password of ${PKCS12}")
  stdin_password_path(from_stdin)
  argument(-pkcs12 "${PKCS12}" -readpass ${from_stdin})
  set(password_pipe "COMMAND printenv ${PASSWORD_VARIABLE}")
elseif(MODE STREQUAL "pkcs11")
  argument(-pkcs11module "${PKCS11_MODULE}" -key "${PKCS11_KEY}")
  if(EXISTS "${PKCS11_CERT}")
    argument(-certs "${PKCS11_CERT}")
  else()
    argument(-pkcs11cert "${PKCS11_CERT}")
  endif()
  # A token may need no PIN; then the variable stays unset.
  if(DEFINED ENV{${PASSWORD_VARIABLE}})
    stdin_password_path(from_stdin)
    argument(-readpass ${from_stdin})
    set(password_pipe "COMMAND printenv ${PASSWORD_VARIABLE}")
  endif()
else()
  fail("unknown signing mode \"${MODE}\" (test, pkcs12 or pkcs11)")
endif()

argument(-h sha256 -n "${DESCRIPTION}")
if(URL)
  argument(-i "${URL}")
endif()
if(TIMESTAMP_URL)
  argument(-ts "${TIMESTAMP_URL}")
endif()

# osslsigncode cannot sign in place, and a half-written OUT must never pass for a signed file.
set(partial "${OUT}.partial")
file(REMOVE "${OUT}" "${partial}")
get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
argument(-in "${IN}" -out "${partial}")
cmake_language(EVAL CODE "execute_process(${password_pipe} COMMAND [==[${OSSLSIGNCODE}]==] sign ${arguments}
                                          RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)")
if(NOT status EQUAL 0 OR NOT EXISTS "${partial}")
  file(REMOVE "${partial}")
  if(MODE STREQUAL "pkcs12" AND output MATCHES "Wrong password|mac verify failure")
    fail("the PKCS#12 file \"${PKCS12}\" does not open with the password in ${PASSWORD_VARIABLE} "
         "(wrong password?). Nothing was signed.")
  endif()
  fail("osslsigncode could not sign \"${IN}\":\n${output}")
endif()
file(RENAME "${partial}" "${OUT}")
