# Helpers shared by every component of the tree.
#
#   tzq_add_library(<name> [STATIC|SHARED|OBJECT] SOURCES ... [DEPS ...] [TEST_DEPS ...]
#                   [TESTS ...] [NO_TESTS])
#   auth_add_library(<name> ...same arguments...)
#   tzq_add_program(<name> SOURCES ... [DEPS ...])
#   auth_add_program(<name> SOURCES ... [DEPS ...])
#   qlns_add_gtest(<name> SOURCES ... [DEPS ...])
#   qlns_add_benchmark(<name> SOURCES ... [DEPS ...])
#
# A library's tests are the *_test.cpp files beside its sources (or those named by TESTS);
# they become one GoogleTest program <name>_test whose cases are registered one by one with
# CTest. Business-services code and its tests link the replaced global allocation operators
# (tzq_memops); authentication-side code never does.

include(GoogleTest)

# The environment of every test: the guard that keeps the host UUID code from writing into the
# machine's own "/" and "/etc" (a test gives it directories of its own), by their identities.
execute_process(COMMAND stat -c %d:%i / /etc OUTPUT_VARIABLE _qlns_machine_dirs
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qlns_stat_rc)
if(_qlns_stat_rc EQUAL 0)
  string(REPLACE "\n" "," _qlns_machine_dirs "${_qlns_machine_dirs}")
  set(QLNS_TEST_ENVIRONMENT "QLNS_UNDER_TEST=${_qlns_machine_dirs}")
else()
  set(QLNS_TEST_ENVIRONMENT "")
endif()

# Business-services headers are included from the tzq/ root ("lib/primitives/Memory.h",
# "common/..."); authentication headers from auth/include (the public API) and the auth/ root
# ("client/common/...").
set(QLNS_TZQ_INCLUDES ${PROJECT_SOURCE_DIR}/tzq)
set(QLNS_AUTH_INCLUDES ${PROJECT_SOURCE_DIR}/auth/include ${PROJECT_SOURCE_DIR}/auth)

function(qlns_add_component_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR}/${root} ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${root} ${PROJECT_BINARY_DIR}/${root})
  endif()
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    # Windows-only components are not part of the Linux build.
    if(d MATCHES "(^|/)(windows|Windows_NT)(/|$)" AND NOT WIN32)
      continue()
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/${root}/${d} ${PROJECT_BINARY_DIR}/${root}/${d})
  endforeach()
endfunction()

function(qlns_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  set(labels)
  if(WIN32)
    set(labels LABELS windows)  # the Windows tree's tests, run under wine
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "${QLNS_TEST_ENVIRONMENT}" ${labels})
endfunction()

function(_qlns_add_library side name)
  cmake_parse_arguments(L "STATIC;SHARED;OBJECT;MODULE;NO_TESTS" ""
                        "SOURCES;DEPS;PUBLIC_DEPS;TEST_DEPS;TESTS" ${ARGN})
  set(kind STATIC)
  foreach(k SHARED OBJECT MODULE)
    if(L_${k})
      set(kind ${k})
    endif()
  endforeach()
  add_library(${name} ${kind} ${L_SOURCES})
  if(side STREQUAL "tzq")
    target_include_directories(${name} PUBLIC ${QLNS_TZQ_INCLUDES})
  else()
    target_include_directories(${name} PUBLIC ${QLNS_AUTH_INCLUDES})
  endif()
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_DEPS} PRIVATE ${L_DEPS})
  if(L_NO_TESTS)
    return()
  endif()
  if(L_TESTS)
    set(tests ${L_TESTS})
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(tests)
    set(extra)
    if(side STREQUAL "tzq")
      set(extra tzq_memops)
    endif()
    qlns_add_gtest(${name}_test SOURCES ${tests} DEPS ${name} ${L_DEPS} ${L_TEST_DEPS} ${extra})
  endif()
endfunction()

function(tzq_add_library name)
  _qlns_add_library(tzq ${name} ${ARGN})
endfunction()

function(auth_add_library name)
  _qlns_add_library(auth ${name} ${ARGN})
endfunction()

function(tzq_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${QLNS_TZQ_INCLUDES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} tzq_memops Threads::Threads)
endfunction()

function(auth_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${QLNS_AUTH_INCLUDES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} Threads::Threads)
endfunction()

# Every benchmark also runs once in the test command, one short iteration of each case with
# its summary printed and no figure asserted, so that none stops building or running unnoticed.
function(qlns_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
  add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=0)
  set_tests_properties(${name}_smoke PROPERTIES LABELS "bench;smoke" TIMEOUT 300)
endfunction()

# A libFuzzer target <name>_fuzz of tests/fuzz/<name>/ (built only by scripts/fuzz's clang
# build, where every library is instrumented for coverage): its sources, linked with its deps
# and the fuzzer's main.
function(qlns_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${F_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
endfunction()
