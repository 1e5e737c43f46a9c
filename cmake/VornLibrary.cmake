# vorn_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [PCH <headers>...])
#
# Builds src/<name>/*.cpp (except *_test.cpp and *_fuzz.cpp) into the static library <name>, with
# the include root src/, and, when tests are on, every src/<name>/*_test.cpp into one GoogleTest
# binary <name>-tests registered with CTest. New files are picked up without editing CMake.
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;PCH" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  file(GLOB testsupport CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  list(REMOVE_ITEM sources ${tests} ${fuzzers} "")

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_compile_definitions(${name} PUBLIC ${VORN_HOST_DEFINE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  # The test support (testing/*.cpp) is a library of its own, <name>-testing, compiled once for
  # the library's tests and for any other test program that builds on it.
  set(support "")
  if(VORN_BUILD_TESTS AND testsupport)
    set(support ${name}-testing)
    add_library(${support} STATIC ${testsupport})
    target_compile_options(${support} PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${support} PUBLIC ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest)
  endif()

  if(VORN_BUILD_TESTS AND tests)
    add_executable(${name}-tests ${tests})
    target_compile_options(${name}-tests PRIVATE ${VORN_WARNINGS})
    target_link_libraries(${name}-tests PRIVATE ${name} ${support} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest GTest::gmock_main)
    target_precompile_headers(${name}-tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${name} TIMEOUT 600)
  endif()
endfunction()

# vorn_bench(<name> <sources>... DEPS <targets>...): a Google Benchmark program under bench/.
function(vorn_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
