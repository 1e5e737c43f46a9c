# Run by CTest (see VornTestGroups.cmake): lists the tests of _vorn_exe and writes to _vorn_out the
# CTest entries that run them, _vorn_group tests of one suite per entry. Disabled tests are left
# out, as GoogleTest leaves them out of a run.
execute_process(COMMAND "${_vorn_exe}" --gtest_list_tests
                OUTPUT_VARIABLE _vorn_listing ERROR_VARIABLE _vorn_errors
                RESULT_VARIABLE _vorn_rc TIMEOUT 120)
if(NOT _vorn_rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${_vorn_exe} failed (${_vorn_rc}):\n"
                      "${_vorn_listing}${_vorn_errors}")
endif()

set(_vorn_script "")
set(_vorn_suite "")
set(_vorn_members "")

# Appends the entries of the suite read so far, _vorn_group tests each.
macro(_vorn_flush_suite)
  list(LENGTH _vorn_members _vorn_count)
  set(_vorn_start 0)
  while(_vorn_start LESS _vorn_count)
    list(SUBLIST _vorn_members ${_vorn_start} ${_vorn_group} _vorn_chunk)
    list(LENGTH _vorn_chunk _vorn_size)
    list(GET _vorn_chunk 0 _vorn_first)
    set(_vorn_name "${_vorn_suite}.${_vorn_first}")
    if(_vorn_size GREATER 1)
      math(EXPR _vorn_more "${_vorn_size} - 1")
      string(APPEND _vorn_name "+${_vorn_more}")
    endif()
    list(TRANSFORM _vorn_chunk PREPEND "${_vorn_suite}.")
    list(JOIN _vorn_chunk ":" _vorn_filter)
    math(EXPR _vorn_limit "${_vorn_timeout} * ${_vorn_size}")
    string(APPEND _vorn_script
      "add_test([==[${_vorn_name}]==] [==[${_vorn_exe}]==] [==[--gtest_filter=${_vorn_filter}]==])\n"
      "set_tests_properties([==[${_vorn_name}]==] PROPERTIES LABELS [==[${_vorn_labels}]==]"
      " TIMEOUT ${_vorn_limit})\n")
    # list(FIND), not IN_LIST: CTest reads this file without the project's policies.
    list(FIND _vorn_serial "${_vorn_suite}" _vorn_serial_at)
    list(FIND _vorn_capacity "${_vorn_suite}" _vorn_capacity_at)
    if(NOT _vorn_serial_at EQUAL -1 OR NOT _vorn_capacity_at EQUAL -1)
      string(APPEND _vorn_script
        "set_tests_properties([==[${_vorn_name}]==] PROPERTIES RUN_SERIAL TRUE)\n")
    endif()
    if(NOT _vorn_capacity_at EQUAL -1)
      string(APPEND _vorn_script
        "set_tests_properties([==[${_vorn_name}]==] PROPERTIES LABELS [==[${_vorn_labels};capacity]==])\n")
    endif()
    math(EXPR _vorn_start "${_vorn_start} + ${_vorn_group}")
  endwhile()
  set(_vorn_members "")
endmacro()

string(REPLACE "\n" ";" _vorn_lines "${_vorn_listing}")
foreach(_vorn_line IN LISTS _vorn_lines)
  if(_vorn_line MATCHES "^([^ #]+)\\.( +#.*)?$")
    _vorn_flush_suite()
    set(_vorn_suite "${CMAKE_MATCH_1}")
  elseif(_vorn_line MATCHES "^  ([^ #]+)" AND NOT _vorn_suite STREQUAL "")
    set(_vorn_test "${CMAKE_MATCH_1}")
    if(NOT _vorn_test MATCHES "^DISABLED_" AND NOT _vorn_suite MATCHES "(^|/)DISABLED_")
      list(APPEND _vorn_members "${_vorn_test}")
    endif()
  endif()
endforeach()
_vorn_flush_suite()

file(WRITE "${_vorn_out}" "${_vorn_script}")
