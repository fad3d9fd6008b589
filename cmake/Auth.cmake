# How the authentication library is built.
#
# The library exists twice, from the same module sources:
#   qlnsat_t  -> libqlnsat_t.so  threaded build
#   qlnsat    -> libqlnsat.so    single-threaded build (AT_SINGLE_THREADED defined: every thread
#                                lock is a null lock and there is no reader/writer lock)
# Both land in <build>/auth/lib. They are compiled with hidden visibility and linked with a
# version script that names the API functions of auth/client/api/qlnsat_api.tbl and the
# further exports of auth/client/qlnsat.exports, and with direct binding of their own
# functions (-Bsymbolic-functions): a call the library makes to one of its exported functions
# stays inside the library even when the program exports a function of the same name (the
# loader interface's forwarders, in a program linked with -rdynamic), which would otherwise
# re-enter the loader's lock.
#
# A module directory below auth/client declares itself with one call:
#
#   auth_add_module(<module> SOURCES ... [MODULES <modules it uses>] [DEPS <outside libraries>]
#                   [TEST_DEPS ...] [NO_TESTS] [PORTABLE_TESTS <test files the Windows tree runs>])
#
# which, for each build, compiles the sources into an object library that goes into that
# build's shared library, and wraps the same objects in a static library for tests and for
# programs that link internals:
#   qlnsat_<module>_t   threaded      (objects: qlnsat_<module>_t_objs)
#   qlnsat_<module>     single-thread (objects: qlnsat_<module>_objs)
# MODULES names other modules by their short name; each build links the same build of them.
# The *_test.cpp files beside the sources become two GoogleTest programs run by CTest:
# qlnsat_<module>_test against the threaded build and qlnsat_<module>_st_test (test names
# prefixed "st.") against the single-threaded one.

if(NOT TARGET OpenSSL::Crypto)  # the Windows tree builds its own (cmake/Windows.cmake)
  find_package(OpenSSL 3 REQUIRED)
endif()
find_package(Threads REQUIRED)

set(QLNSAT_EXPORTS_FILE ${PROJECT_SOURCE_DIR}/auth/client/qlnsat.exports)
set(QLNSAT_LIB_DIR ${PROJECT_BINARY_DIR}/auth/lib)

include(${PROJECT_SOURCE_DIR}/auth/client/api/qlnsat_name_list.cmake)

# The version script: the listed names global, everything else local. The list holds one name a
# line; "#" starts a comment. The list is qlnsat.exports unless a second argument names another.
function(_auth_write_version_script out)
  set(list_file ${QLNSAT_EXPORTS_FILE})
  if(ARGC GREATER 1)
    set(list_file ${ARGV1})
  endif()
  set(names)
  if(EXISTS ${list_file})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${list_file})
  endif()
  qlnsat_read_name_list(${list_file} names)
  qlnsat_version_script_text(text "" ${names})
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}")
endfunction()

# The API table and what is generated from it (see auth/client/api/qlnsat_api_gen.cmake): the
# library's version script, the header qlnsat_api.h declaring every API function (its directory
# is on every authentication target's include path), and the loader interface's tables and
# forwarders. The files are made once at configure time, so that they exist before anything
# compiles, and again by the build whenever the table, the extra export list or the generator
# changes (a file whose text stays the same keeps its time stamp).
set(QLNSAT_API_TABLE ${PROJECT_SOURCE_DIR}/auth/client/api/qlnsat_api.tbl)
set(QLNSAT_API_GEN_SCRIPT ${PROJECT_SOURCE_DIR}/auth/client/api/qlnsat_api_gen.cmake)
set(QLNSAT_API_GEN_DIR ${PROJECT_BINARY_DIR}/auth/api_gen)
set(QLNSAT_API_GENERATED
  ${QLNSAT_API_GEN_DIR}/qlnsat_api.h ${QLNSAT_API_GEN_DIR}/qlnsat_api_table.h
  ${QLNSAT_API_GEN_DIR}/qlnsat_api_fn.h ${QLNSAT_API_GEN_DIR}/qlnsat_api_forwarders.c
  ${QLNSAT_API_GEN_DIR}/qlnsat_fake_api.c ${QLNSAT_API_GEN_DIR}/qlnsat_api_calls.c
  ${QLNSAT_API_GEN_DIR}/qlnsat.map)
set(_qlnsat_api_gen_cmd ${CMAKE_COMMAND} -DTABLE=${QLNSAT_API_TABLE}
    -DEXPORTS=${QLNSAT_EXPORTS_FILE} -DOUT_DIR=${QLNSAT_API_GEN_DIR} -P ${QLNSAT_API_GEN_SCRIPT})
file(MAKE_DIRECTORY ${QLNSAT_API_GEN_DIR})
execute_process(COMMAND ${_qlnsat_api_gen_cmd} RESULT_VARIABLE _qlnsat_api_gen_rc)
if(NOT _qlnsat_api_gen_rc EQUAL 0)
  message(FATAL_ERROR "The authentication API could not be generated from ${QLNSAT_API_TABLE}")
endif()
add_custom_command(
  OUTPUT ${QLNSAT_API_GEN_DIR}/qlnsat_api.stamp
  BYPRODUCTS ${QLNSAT_API_GENERATED}
  COMMAND ${_qlnsat_api_gen_cmd}
  COMMAND ${CMAKE_COMMAND} -E touch ${QLNSAT_API_GEN_DIR}/qlnsat_api.stamp
  DEPENDS ${QLNSAT_API_TABLE} ${QLNSAT_EXPORTS_FILE} ${QLNSAT_API_GEN_SCRIPT}
          ${PROJECT_SOURCE_DIR}/auth/client/api/qlnsat_name_list.cmake
  COMMENT "Generating the authentication API from its table"
  VERBATIM)
add_custom_target(qlnsat_api_generated DEPENDS ${QLNSAT_API_GEN_DIR}/qlnsat_api.stamp)
list(APPEND QLNS_AUTH_INCLUDES ${QLNSAT_API_GEN_DIR})

set(QLNSAT_VERSION_SCRIPT ${QLNSAT_API_GEN_DIR}/qlnsat.map)

# Direct binding of a shared library's own functions; every shared library of the
# authentication side links with it.
set(QLNSAT_DIRECT_BINDING -Wl,-Bsymbolic-functions)

# The Windows tree builds the modules and their tests, not yet the library DLLs.
set(_auth_libs qlnsat_t qlnsat)
if(WIN32)
  set(_auth_libs)
endif()
foreach(lib IN LISTS _auth_libs)
  add_library(${lib} SHARED)
  set_target_properties(${lib} PROPERTIES
    OUTPUT_NAME ${lib}
    LIBRARY_OUTPUT_DIRECTORY ${QLNSAT_LIB_DIR}
    LINK_DEPENDS ${QLNSAT_VERSION_SCRIPT})
  target_link_options(${lib} PRIVATE -Wl,--version-script=${QLNSAT_VERSION_SCRIPT})
  target_link_options(${lib} PRIVATE ${QLNSAT_DIRECT_BINDING})
  add_dependencies(${lib} qlnsat_api_generated)
  if(NOT SANITIZE)
    # Every symbol the library needs must come from its own modules or its listed dependencies.
    target_link_options(${lib} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${lib} PRIVATE OpenSSL::Crypto Threads::Threads)
endforeach()

function(auth_add_module module)
  cmake_parse_arguments(M "NO_TESTS" "" "SOURCES;MODULES;DEPS;TEST_DEPS;PORTABLE_TESTS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    # The Windows tree runs a Windows directory's own tests and, of a shared module, the tests
    # it names as portable. Every module's headers reach OpenSSL's, which is built first there.
    if(NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/(windows|Windows_NT)$")
      set(tests)
      foreach(t IN LISTS M_PORTABLE_TESTS)
        list(APPEND tests ${CMAKE_CURRENT_SOURCE_DIR}/${t})
      endforeach()
    endif()
    list(APPEND M_DEPS OpenSSL::Crypto)
  endif()
  foreach(build threaded single)
    if(build STREQUAL "threaded")
      set(sfx _t)
      set(shared qlnsat_t)
      set(test_name qlnsat_${module}_test)
      set(prefix "")
    else()
      set(sfx "")
      set(shared qlnsat)
      set(test_name qlnsat_${module}_st_test)
      set(prefix "st.")
    endif()
    set(objs qlnsat_${module}${sfx}_objs)
    set(archive qlnsat_${module}${sfx})
    set(mods)
    foreach(m IN LISTS M_MODULES)
      list(APPEND mods qlnsat_${m}${sfx})
    endforeach()

    auth_add_library(${objs} OBJECT SOURCES ${M_SOURCES} DEPS ${M_DEPS} Threads::Threads NO_TESTS)
    add_library(${archive} STATIC $<TARGET_OBJECTS:${objs}>)
    target_include_directories(${archive} PUBLIC ${QLNS_AUTH_INCLUDES})
    target_link_libraries(${archive} PUBLIC ${mods} ${M_DEPS} Threads::Threads)
    if(build STREQUAL "single")
      target_compile_definitions(${objs} PUBLIC AT_SINGLE_THREADED=1)
      target_compile_definitions(${archive} PUBLIC AT_SINGLE_THREADED=1)
    endif()
    if(TARGET ${shared})
      target_link_libraries(${shared} PRIVATE ${objs} ${M_DEPS})
    endif()

    if(tests AND NOT M_NO_TESTS)
      add_executable(${test_name} ${tests})
      target_link_libraries(${test_name} PRIVATE ${archive} ${M_TEST_DEPS} GTest::gtest
                            GTest::gmock GTest::gtest_main Threads::Threads)
      set(labels)
      if(WIN32)
        set(labels LABELS windows)  # the Windows tree's tests, run under wine
      endif()
      gtest_discover_tests(${test_name} TEST_PREFIX "${prefix}"
                           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 ENVIRONMENT "${QLNS_TEST_ENVIRONMENT}" ${labels})
    endif()
  endforeach()
endfunction()

# A shared library of its own made from one module's threaded objects, exporting exactly the
# names of its own list (written like qlnsat.exports):
#
#   auth_add_shared_library(<name> MODULE <module> EXPORTS <list file>)
#
# The module's own objects all go in; what they call from other modules comes from those
# modules' static archives, so only the members really used are linked. The library lands
# beside the authentication library as lib<name>.so.
function(auth_add_shared_library name)
  cmake_parse_arguments(S "" "MODULE;EXPORTS" "" ${ARGN})
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  _auth_write_version_script(${map} ${S_EXPORTS})
  add_library(${name} SHARED)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${QLNSAT_LIB_DIR}
    LINK_DEPENDS ${map})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
  target_link_options(${name} PRIVATE ${QLNSAT_DIRECT_BINDING})
  if(NOT SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${name} PRIVATE qlnsat_${S_MODULE}_t_objs qlnsat_${S_MODULE}_t)
endfunction()
