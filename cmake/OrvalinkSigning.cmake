# Authenticode signatures on what we ship: our own programs and the MSI package, signed with
# osslsigncode by cmake/sign-file.cmake. Outside parts (engine, plug-ins, core) are shipped as they
# came; the core must keep the digest the helper checks.
#
# A release configures a PKCS#12 file or a PKCS#11 key. Without one, the build signs with a
# throwaway certificate of this build tree, issued by a test CA whose certificate lands in
# build/mingw/signing/test-ca.pem.
find_program(OSSLSIGNCODE osslsigncode REQUIRED)
find_program(OPENSSL openssl REQUIRED)

set(ORVALINK_SIGNING_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the code-signing key and its certificate chain; empty: a test certificate of this build tree")
set(ORVALINK_SIGNING_PKCS11_MODULE "" CACHE FILEPATH
    "PKCS#11 module of the token that holds the code-signing key (instead of a PKCS#12 file)")
set(ORVALINK_SIGNING_PKCS11_KEY "" CACHE STRING "The signing key on the token: its PKCS#11 URI or id")
set(ORVALINK_SIGNING_PKCS11_CERT "" CACHE STRING
    "The key's certificate chain: a PEM file, or the certificate's PKCS#11 URI or id on the token")
set(ORVALINK_SIGNING_PASSWORD_VARIABLE ORVALINK_SIGNING_PASSWORD CACHE STRING
    "Name of the environment variable that holds the PKCS#12 password or the token's PIN while the build signs")
set(ORVALINK_SIGNING_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server; empty: no timestamp")
set(ORVALINK_SIGNING_TEST_PUBLISHER "Orvalink Development" CACHE STRING
    "Signer's name on the test certificate used when no real one is configured")

set(signing_folder ${CMAKE_BINARY_DIR}/signing)
set(ORVALINK_SIGNING_SETTINGS ${signing_folder}/signing-settings.cmake)
set(ORVALINK_SIGN_FILE ${PROJECT_SOURCE_DIR}/cmake/sign-file.cmake)
set(test_files ${signing_folder}/test-ca.pem ${signing_folder}/test-signer.pem ${signing_folder}/test-signer.key)

function(signing_error)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "Orvalink signing: ${text}")
endfunction()

# The secret itself must never be a cache entry: the cache is a plain file in the build tree.
set(password_variable ${ORVALINK_SIGNING_PASSWORD_VARIABLE})
if(NOT password_variable MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  signing_error("ORVALINK_SIGNING_PASSWORD_VARIABLE must name an environment variable, got \"${password_variable}\"")
endif()
if(DEFINED CACHE{${password_variable}})
  unset(${password_variable} CACHE)
  signing_error("${password_variable} was given as a cache setting and has been removed from the cache; "
                "set it in the environment of the build instead, never on the cmake command line")
endif()

if(ORVALINK_SIGNING_PKCS12 AND ORVALINK_SIGNING_PKCS11_MODULE)
  signing_error("give ORVALINK_SIGNING_PKCS12 or ORVALINK_SIGNING_PKCS11_MODULE, not both")
elseif(ORVALINK_SIGNING_PKCS12)
  if(NOT EXISTS "${ORVALINK_SIGNING_PKCS12}" OR IS_DIRECTORY "${ORVALINK_SIGNING_PKCS12}")
    signing_error("ORVALINK_SIGNING_PKCS12: no such file \"${ORVALINK_SIGNING_PKCS12}\"")
  endif()
  set(mode pkcs12)
  set(credentials ${ORVALINK_SIGNING_PKCS12})
elseif(ORVALINK_SIGNING_PKCS11_MODULE)
  if(NOT EXISTS "${ORVALINK_SIGNING_PKCS11_MODULE}")
    signing_error("ORVALINK_SIGNING_PKCS11_MODULE: no such file \"${ORVALINK_SIGNING_PKCS11_MODULE}\"")
  endif()
  if(NOT ORVALINK_SIGNING_PKCS11_KEY OR NOT ORVALINK_SIGNING_PKCS11_CERT)
    signing_error("a PKCS#11 module needs ORVALINK_SIGNING_PKCS11_KEY and ORVALINK_SIGNING_PKCS11_CERT")
  endif()
  set(mode pkcs11)
  set(credentials "")
  if(EXISTS "${ORVALINK_SIGNING_PKCS11_CERT}")
    set(credentials ${ORVALINK_SIGNING_PKCS11_CERT})
  endif()
else()
  set(mode test)
  set(credentials ${test_files})
endif()

if(mode STREQUAL "test")
  # Once per build tree; again only when the signer's name changes.
  file(CONFIGURE OUTPUT ${signing_folder}/test-publisher.txt CONTENT "${ORVALINK_SIGNING_TEST_PUBLISHER}\n")
  add_custom_command(
    OUTPUT ${test_files}
    COMMAND ${CMAKE_COMMAND} -DOPENSSL=${OPENSSL} -DFOLDER=${signing_folder}
            -DPUBLISHER=${ORVALINK_SIGNING_TEST_PUBLISHER} -P ${PROJECT_SOURCE_DIR}/cmake/make-test-certificate.cmake
    DEPENDS ${signing_folder}/test-publisher.txt ${PROJECT_SOURCE_DIR}/cmake/make-test-certificate.cmake
    COMMENT "Making a test CA and code-signing certificate for this build tree"
    VERBATIM)
  add_custom_target(signing_credentials DEPENDS ${test_files})
else()
  # A release tree holds no test CA, so nothing it signed can be mistaken for a test signature.
  file(REMOVE ${test_files} ${signing_folder}/test-publisher.txt)
  add_custom_target(signing_credentials)
  message(STATUS "Orvalink signing: ${mode}, the password or PIN from the environment variable ${password_variable}")
endif()

if(ORVALINK_SIGNING_TIMESTAMP_URL)
  message(STATUS "Orvalink signing: each signature timestamped by ${ORVALINK_SIGNING_TIMESTAMP_URL}")
else()
  message(STATUS "Orvalink signing: no timestamp server (ORVALINK_SIGNING_TIMESTAMP_URL), so the signatures stop "
                 "verifying when the certificate expires")
endif()

# Defaults for sign-file.cmake; a -D on its command line wins. Names, never secrets.
file(CONFIGURE OUTPUT ${ORVALINK_SIGNING_SETTINGS} CONTENT [[
macro(default name)
  if(NOT DEFINED ${name})
    set(${name} ${ARGN})
  endif()
endmacro()
default(MODE @mode@)
default(CERTS [==[@signing_folder@/test-signer.pem]==])
default(KEY [==[@signing_folder@/test-signer.key]==])
default(PKCS12 [==[@ORVALINK_SIGNING_PKCS12@]==])
default(PKCS11_MODULE [==[@ORVALINK_SIGNING_PKCS11_MODULE@]==])
default(PKCS11_KEY [==[@ORVALINK_SIGNING_PKCS11_KEY@]==])
default(PKCS11_CERT [==[@ORVALINK_SIGNING_PKCS11_CERT@]==])
default(PASSWORD_VARIABLE @password_variable@)
default(TIMESTAMP_URL [==[@ORVALINK_SIGNING_TIMESTAMP_URL@]==])
default(DESCRIPTION Orvalink)
default(OSSLSIGNCODE [==[@OSSLSIGNCODE@]==])
]] @ONLY)
set(ORVALINK_SIGNING_DEPENDS signing_credentials ${ORVALINK_SIGNING_SETTINGS} ${ORVALINK_SIGN_FILE} ${credentials})

# orvalink_sign_program(<target>): a signed copy of the target's file in build/mingw/signed, the
# one that ships, built by the target signed_<target>.
function(orvalink_sign_program target)
  set(signed ${CMAKE_BINARY_DIR}/signed/${target}${CMAKE_EXECUTABLE_SUFFIX})
  add_custom_command(
    OUTPUT ${signed}
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${ORVALINK_SIGNING_SETTINGS} -DIN=$<TARGET_FILE:${target}> -DOUT=${signed}
            -P ${ORVALINK_SIGN_FILE}
    DEPENDS ${target} ${ORVALINK_SIGNING_DEPENDS}
    COMMENT "Signing ${target}${CMAKE_EXECUTABLE_SUFFIX}"
    VERBATIM)
  add_custom_target(signed_${target} ALL DEPENDS ${signed})
  set_target_properties(signed_${target} PROPERTIES SIGNED_FILE ${signed})
endfunction()
