# vorn_test_groups(<target> LABELS <label>... TIMEOUT <seconds> [SERIAL <suite>...]
#                  [CAPACITY <suite>...]): registers the
# GoogleTest tests of <target> with CTest in groups. The tests of one suite, at most VORN_TEST_GROUP of them, form one
# CTest entry that runs them in one process. A sanitized test program spends most of a second
# starting and checking for leaks at exit, which one entry per test paid a thousand times.
#
# The tests are listed when CTest starts (like gtest_discover_tests in PRE_TEST mode), again
# whenever the program is newer than the list. An entry is named after its suite and first test,
# "+N" counting the tests after it ("Suite.FirstTest+3"); its timeout is TIMEOUT per test. The
# entries of a SERIAL suite run with no other entry beside them: tests that hold a bound in real
# time under many connections, which a sanitized build loaded by a whole parallel run can miss.
# The entries of a CAPACITY suite (a node filled to its limits: hundreds of jails, many minutes
# each) also run alone and carry the label "capacity": `make test` leaves them out, `make
# capacity` runs them.
set(VORN_TEST_GROUP 4 CACHE STRING "Tests of one suite run by one CTest entry")
set(_vorn_test_groups_script ${CMAKE_CURRENT_LIST_DIR}/VornTestGroupsList.cmake)

function(vorn_test_groups target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SERIAL;CAPACITY" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}-groups")
  set(tests_file "${base}_tests.cmake")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(_vorn_exe [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(_vorn_out [==[${tests_file}]==])\n"
    "    set(_vorn_group [==[${VORN_TEST_GROUP}]==])\n"
    "    set(_vorn_labels [==[${ARG_LABELS}]==])\n"
    "    set(_vorn_timeout [==[${ARG_TIMEOUT}]==])\n"
    "    set(_vorn_serial [==[${ARG_SERIAL}]==])\n"
    "    set(_vorn_capacity [==[${ARG_CAPACITY}]==])\n"
    "    include([==[${_vorn_test_groups_script}]==])\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
