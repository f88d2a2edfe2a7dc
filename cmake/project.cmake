# Shared build settings: warnings, sanitizers and the test helpers.

set(SANITIZE "" CACHE STRING "Comma-separated sanitizers (address,undefined or thread)")

add_compile_options(-Wall -Wextra -Wshadow)
# What tests are compiled with: they need line numbers in their reports, not
# optimised code or full debug info, and -O2 -g costs several times the compile
# time (a large table test takes minutes under the sanitizers).
set(TEST_COMPILE_OPTIONS -O1 -g1)
if(SANITIZE)
  # -O1 keeps the sanitizers' reports exact and their runs quick enough.
  add_compile_options(-O1 -g1)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SANITIZE})
  if(SANITIZE MATCHES "address")
    # With the address sanitizer g++ 12 takes std::regex's own std::function
    # members for uninitialised, in every file that builds a regex; the plain
    # build keeps the warning for our code.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if(SANITIZE MATCHES "thread")
    # Asio's headers use std::atomic_thread_fence, which the thread sanitizer
    # cannot model; g++ warns about it in every file that includes them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

find_package(Threads REQUIRED)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Discovered tests carry one label (a list does not survive discovery): the
# first of LABELS, or the default. "threads" selects the ThreadSanitizer pass.
function(_test_label out default labels)
  if(labels)
    list(GET labels 0 first)
    set(${out} ${first} PARENT_SCOPE)
  else()
    set(${out} ${default} PARENT_SCOPE)
  endif()
endfunction()

# The executables of the "threads" tests, for a thread-sanitizer build of only
# those (and the programs they run): written to threads_targets.txt in the
# build folder at the end of configuration.
function(_record_threads_target name label)
  if(label STREQUAL "threads")
    set_property(GLOBAL APPEND PROPERTY THREADS_TEST_TARGETS ${name})
  endif()
endfunction()

function(write_threads_targets)
  get_property(targets GLOBAL PROPERTY THREADS_TEST_TARGETS)
  list(JOIN targets " " text)
  file(WRITE ${PROJECT_BINARY_DIR}/threads_targets.txt "${text}\n")
endfunction()

# add_unit_test(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable; every TEST in it becomes a CTest case.
function(add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  _test_label(label unit "${T_LABELS}")
  _record_threads_target(${name} ${label})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

# add_e2e_test(name SOURCES a.cpp ... [LABELS l ...])
# A GoogleTest executable that drives the built programs; their paths arrive as
# VANTRIP_BIN, TORIL_BIN and QUARVEL_BIN (empty when that program is not built),
# found at run time inside the build tree (tests/support/built_program.h), so
# that no clone's absolute path is compiled in and the compiler cache serves
# every clone alike.
function(add_e2e_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -include tests/support/built_program.h)
  foreach(prog vantrip toril quarvel)
    string(TOUPPER ${prog} up)
    if(TARGET ${prog})
      set(relative "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${prog}>,${PROJECT_BINARY_DIR}>")
      target_compile_definitions(${name} PRIVATE
        "${up}_BIN=::testsupport::built_program(\"${relative}\")")
      add_dependencies(${name} ${prog})
    else()
      target_compile_definitions(${name} PRIVATE ${up}_BIN="")
    endif()
  endforeach()
  _test_label(label e2e "${T_LABELS}")
  _record_threads_target(${name} ${label})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
