# vorn_library(<name> [DIR <dir>] [DEPS <targets>...] [TEST_DEPS <targets>...] [PCH <headers>...]
#              [SERIAL_SUITES <suites>...] [FOLDERS <folders>...])
#
# Builds src/<name>/*.cpp and src/<name>/<folder>/*.cpp of each of FOLDERS (except *_test.cpp and
# *_fuzz.cpp) into the static library <name> and, when tests are on, every src/<name>/*_test.cpp
# into one GoogleTest binary <name>-tests registered with CTest. New files are picked up without
# editing CMake.
#
# DIR puts the library in src/<dir> instead, a folder of another library whose folder the first
# library then does not build (the simulated host's side of vorn-platform, vorn-platform/sim): its
# headers are included by their path inside that library, "<dir>/...", through the include
# directory of the library it lies in, which it links.
#
# A library's headers are included as "<name>/..." by the library itself and by whatever links it
# (DEPS, TEST_DEPS), and by nothing else: each library publishes its own include directory,
# <build>/include/<name>, holding one link, <name>, to src/<name>. A file that includes a header of
# a library its target does not link fails to compile. scripts/check-libraries checks the stricter
# rule that each library includes only what its own DEPS name, and the floors of
# docs/architecture.md.
# vorn_unity_sources(<out-var> <name> <sources>...): when VORN_UNITY is on, <sources> compiled in
# batches of VORN_UNITY_BATCH files, each batch one generated file that includes its members.
# Most of a file's compile time goes to generating template code (variants, maps, coroutine
# frames, the engine) that the other files of its target generate too; a batch generates it once. The generated
# files include their members by paths relative to the source root, so they read the same in
# every clone and ccache reuses their objects between clones. Without VORN_UNITY, <sources>.
function(vorn_unity_sources out name)
  if(NOT VORN_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(content "")
  set(count 0)
  set(index 0)
  list(LENGTH ARGN total)
  set(seen 0)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL VORN_UNITY_BATCH OR seen EQUAL total)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      list(APPEND result ${file})
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Each library's name, folder under src/ and DEPS, one line each, for scripts/check-libraries.
set(VORN_LIBRARY_LIST ${CMAKE_BINARY_DIR}/vorn-libraries.txt)
file(WRITE ${VORN_LIBRARY_LIST} "")

function(vorn_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS;PCH;SERIAL_SUITES;FOLDERS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  string(JOIN " " deps_line ${name} ${ARG_DIR} ${ARG_DEPS})
  file(APPEND ${VORN_LIBRARY_LIST} "${deps_line}\n")
  set(dir ${CMAKE_SOURCE_DIR}/src/${ARG_DIR})
  set(dirs ${dir})
  foreach(folder IN LISTS ARG_FOLDERS)
    list(APPEND dirs ${dir}/${folder})
  endforeach()
  list(TRANSFORM dirs APPEND /*.cpp OUTPUT_VARIABLE source_globs)
  list(TRANSFORM dirs APPEND /*_test.cpp OUTPUT_VARIABLE test_globs)
  list(TRANSFORM dirs APPEND /*_fuzz.cpp OUTPUT_VARIABLE fuzz_globs)
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${fuzz_globs})
  file(GLOB testsupport CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  list(REMOVE_ITEM sources ${tests} ${fuzzers} "")
  # A program's entry (main.cpp) is the program's, not the library's.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")

  vorn_unity_sources(sources ${name} ${sources})
  add_library(${name} STATIC ${sources})
  if(ARG_DIR STREQUAL name)
    vorn_library_headers(${name})
  endif()
  vorn_target_options(${name})
  target_compile_definitions(${name} PUBLIC ${VORN_HOST_DEFINE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  # The test support (testing/*.cpp) is a library of its own, <name>-testing, compiled once for
  # the library's tests and for any other test program that builds on it.
  set(support "")
  if(VORN_BUILD_TESTS AND testsupport)
    set(support ${name}-testing)
    vorn_unity_sources(testsupport ${support} ${testsupport})
    add_library(${support} STATIC ${testsupport})
    vorn_target_options(${support})
    target_link_libraries(${support} PUBLIC ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest)
  endif()

  if(VORN_BUILD_TESTS AND tests)
    vorn_unity_sources(tests ${name}-tests ${tests})
    add_executable(${name}-tests ${tests})
    vorn_target_options(${name}-tests)
    target_link_libraries(${name}-tests PRIVATE ${name} ${support} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest GTest::gmock_main)
    target_precompile_headers(${name}-tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
    vorn_test_groups(${name}-tests LABELS ${name} TIMEOUT 600 SERIAL ${ARG_SERIAL_SUITES})
  endif()
endfunction()

# vorn_library_headers(<name>): <build>/include/<name>/<name> links to src/<name> (a relative link,
# so that the compile commands of a build tree inside the source tree read the same in every clone
# and ccache shares their objects), and the library <name> publishes <build>/include/<name>.
function(vorn_library_headers name)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(RELATIVE_PATH target ${root} ${CMAKE_SOURCE_DIR}/src/${name})
  file(CREATE_LINK ${target} ${root}/${name} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
endfunction()

# vorn_target_options(<target>): the compile settings of a project target.
function(vorn_target_options target)
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
  if(VORN_UNITY)
    # The batches include their members from the source root. GCC warns when a type declared in
    # an included file (a coroutine's frame) uses a type with internal linkage, which a member's
    # own anonymous namespace is in a batch.
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# vorn_bench(<name> <sources>... DEPS <targets>...): a Google Benchmark program under bench/.
function(vorn_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
