# The Windows tree (scripts/test-windows): the same sources cross-built with mingw-w64 and their
# portable tests run under wine. Only the components named below are part of it; each keeps its
# platform split behind the platform layer, so nothing here is a second copy of shared code.

# GoogleTest is built from Debian's source package with this toolchain (no Windows package of it
# exists on Debian), under the names the native build imports.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()

# Every test program runs under wine64 in one prefix kept in this build tree; the runner makes
# the prefix once, under a lock, the first time any program needs it.
set(QLNS_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
configure_file(${PROJECT_SOURCE_DIR}/scripts/wine-run.in ${PROJECT_BINARY_DIR}/wine-run
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)

# OpenSSL 3 (Debian has none for mingw) is built static once per build tree from Debian's
# source package, which scripts/setup keeps in its cache; the newest version there is taken.
set(QLNS_OPENSSL_SOURCE_CACHE /var/cache/qlns/openssl-src CACHE PATH
    "Where scripts/setup keeps Debian's openssl source package")
file(GLOB _openssl_tars ${QLNS_OPENSSL_SOURCE_CACHE}/openssl_*.orig.tar.gz)
if(NOT _openssl_tars)
  message(FATAL_ERROR "No openssl source in ${QLNS_OPENSSL_SOURCE_CACHE} (scripts/setup fetches it)")
endif()
list(SORT _openssl_tars COMPARE NATURAL ORDER DESCENDING)
list(GET _openssl_tars 0 QLNS_OPENSSL_TAR)
include(ExternalProject)
include(ProcessorCount)
ProcessorCount(_openssl_jobs)
set(_openssl_dir ${PROJECT_BINARY_DIR}/openssl)
ExternalProject_Add(openssl_mingw
  URL ${QLNS_OPENSSL_TAR}
  PREFIX ${_openssl_dir}
  SOURCE_DIR ${_openssl_dir}/source
  BUILD_IN_SOURCE ON
  CONFIGURE_COMMAND ./Configure mingw64 no-shared no-tests
                    --cross-compile-prefix=x86_64-w64-mingw32-
  BUILD_COMMAND make -s -j${_openssl_jobs} build_libs
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_openssl_dir}/source/libcrypto.a ${_openssl_dir}/source/libssl.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${_openssl_dir}/source/include)
foreach(lib Crypto SSL)
  string(TOLOWER ${lib} l)
  add_library(OpenSSL::${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::${lib} PROPERTIES
    IMPORTED_LOCATION ${_openssl_dir}/source/lib${l}.a
    INTERFACE_INCLUDE_DIRECTORIES ${_openssl_dir}/source/include)
  add_dependencies(OpenSSL::${lib} openssl_mingw)
endforeach()
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32)
include(Auth)

set(QLNS_WINDOWS_COMPONENTS
  tzq/lib/platform/windows
  tzq/common/charset
  auth/client/common
  auth/client/osd/Windows_NT
  auth/client/utils
  auth/client/logging
  auth/client/atconfig
  auth/client/crypto
  auth/client/plugins/ntdomain
  tzq/lib/primitives
  tzq/lib/primitives/memops
  tzq/lib/primitives/windows
  tzq/lib/network
  tzq/lib/config
  tzq/common
  tzq/common/windows
  tzq/tools/msgcatwriter
  tzq/tools/msgcatio
  tzq/tools/msgcatgen
  tzq/tools/msgcatmap
  tzq/tools/msgcatalogs
  tzq/tools/tzqgetcf
  tzq/tools/tzqgetcf/windows
  tzq/tools/mfoxreg
  tzq/tools/mfoxreg/windows
  auth/client/osd/Windows_NT/pthread
  auth/client/api/sdk
  tzq/lib/ehttpd/windows
  tzq/lib/ehttpd
  tzq/lib/security
  tzq/lib/httpc
  tzq/lib/commoncmd
  tzq/lib/schedtasks
  tzq/lib/common
  tzq/lib/daemon
  tzq/lib/cmdframe
  tzq/cmd/tzqd/windows
  tzq/cmd/tzqd
)
foreach(d IN LISTS QLNS_WINDOWS_COMPONENTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/${d} ${PROJECT_BINARY_DIR}/${d})
endforeach()
