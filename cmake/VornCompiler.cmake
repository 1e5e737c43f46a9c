# Compiler settings shared by every project target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Let a clean clone in another folder reuse the objects of earlier builds on this machine.
  set(_vorn_ccache ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_vorn_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_vorn_ccache})
endif()

if(VORN_SANITIZE)
  # UndefinedBehaviorSanitizer without its three checks on every pointer use, which cost more
  # compile time than all the others together (one batch of the API library: 80 s with them,
  # 50 s without, 48 s with AddressSanitizer alone) and which AddressSanitizer mostly covers: a
  # null dereference is reported by its fault handler with a stack, an out-of-range pointer when it
  # is used. The misaligned accesses `alignment` finds are handled by x86-64 hardware; the fuzz
  # targets, where parsers meet arbitrary bytes, keep all three.
  set(VORN_UBSAN_OFF -fno-sanitize=alignment,null,pointer-overflow)
  add_compile_options(-fsanitize=address,undefined ${VORN_UBSAN_OFF} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Sanitized programs are linked at fixed addresses: as position-independent executables they
  # spend most of each start (about half a second) applying the million-odd relocations of the
  # sanitizers' metadata, and the test run starts one process per test and many daemons.
  add_link_options(-no-pie)
endif()

# lld links the large sanitized test programs in a quarter of the time of the default linker
# (measured: 7.7 s against 30.5 s for the daemon's backend tests), and every program is linked again
# after any change to a library it uses.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VORN_HAVE_LLD)
if(VORN_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Warnings are errors on the project's own targets only (applied by vorn_* helpers).
set(VORN_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12's flow analysis reports std::variant members as maybe-uninitialized at -O2 where they
  # are not, and a stringop-overflow in the transport codec test's inlined copies; the warnings
  # stay on, they just do not stop an optimised build.
  list(APPEND VORN_WARNINGS -Wno-error=maybe-uninitialized
       $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow>)
  # g++ 12 misreads Asio's coroutine frame allocator (its own operator new and sized delete) as a
  # mismatched pair in every file that defines a coroutine; the pair is Asio's and matches.
  list(APPEND VORN_WARNINGS -Wno-mismatched-new-delete)
endif()

if(VORN_HOST STREQUAL "freebsd")
  set(VORN_HOST_DEFINE VORN_HOST_FREEBSD=1)
else()
  set(VORN_HOST_DEFINE VORN_HOST_SIM=1)
endif()
