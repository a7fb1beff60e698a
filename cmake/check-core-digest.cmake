# Fails with a clear message unless `digest` is exactly 64 lowercase hexadecimal characters.
# Also runs alone: cmake -DExpectedCoreDigest=... -P check-core-digest.cmake
function(orvalink_check_core_digest digest)
  string(LENGTH "${digest}" length)
  if(NOT length EQUAL 64 OR NOT digest MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR
      "ExpectedCoreDigest must be exactly 64 lowercase hexadecimal characters (a SHA-256 digest), "
      "got \"${digest}\" (${length} characters).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvalink_check_core_digest("${ExpectedCoreDigest}")
  message(STATUS "ExpectedCoreDigest ${ExpectedCoreDigest} is well-formed")
endif()
