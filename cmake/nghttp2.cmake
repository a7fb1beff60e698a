# nghttp2 as a static library for the target, from Debian's source package that scripts/setup
# unpacked (with Debian's patches applied) under build/third_party.
file(GLOB nghttp2_roots LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/build/third_party/nghttp2-[0-9]*)
list(FILTER nghttp2_roots EXCLUDE REGEX "-src$")
list(LENGTH nghttp2_roots nghttp2_count)
if(NOT nghttp2_count EQUAL 1)
  message(FATAL_ERROR "Expected one nghttp2 source tree under build/third_party (run scripts/setup), found: ${nghttp2_roots}")
endif()
set(nghttp2_root ${nghttp2_roots})
if(NOT EXISTS ${nghttp2_root}/.pc/applied-patches)
  message(FATAL_ERROR "${nghttp2_root} lacks Debian's patches; remove it and run scripts/setup again")
endif()

string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+$" nghttp2_version ${nghttp2_root})
string(REPLACE "." ";" nghttp2_parts ${nghttp2_version})
list(GET nghttp2_parts 0 nghttp2_major)
list(GET nghttp2_parts 1 nghttp2_minor)
list(GET nghttp2_parts 2 nghttp2_patch)
set(PACKAGE_VERSION ${nghttp2_version})
math(EXPR PACKAGE_VERSION_NUM "(${nghttp2_major} << 16) | (${nghttp2_minor} << 8) | ${nghttp2_patch}" OUTPUT_FORMAT HEXADECIMAL)
configure_file(${nghttp2_root}/lib/includes/nghttp2/nghttp2ver.h.in
               ${CMAKE_BINARY_DIR}/nghttp2-include/nghttp2/nghttp2ver.h @ONLY)

file(GLOB nghttp2_sources ${nghttp2_root}/lib/nghttp2_*.c)
add_library(nghttp2 STATIC ${nghttp2_sources})
target_compile_definitions(nghttp2
  PUBLIC NGHTTP2_STATICLIB
  PRIVATE BUILDING_NGHTTP2 HAVE_GETTICKCOUNT64 HAVE_SYSINFOAPI_H HAVE_TIME_H)
target_include_directories(nghttp2 SYSTEM PUBLIC
  ${nghttp2_root}/lib/includes ${CMAKE_BINARY_DIR}/nghttp2-include)
target_compile_options(nghttp2 PRIVATE -w)
target_link_libraries(nghttp2 PUBLIC ws2_32)
