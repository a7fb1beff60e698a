# orvalink_add_test(NAME SOURCES ... LIBRARIES ...): a GoogleTest program run by ctest under Wine.
function(orvalink_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE gtest gtest_main ${arg_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
endfunction()
