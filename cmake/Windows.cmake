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

set(QLNS_WINDOWS_COMPONENTS
  tzq/lib/platform/windows
  tzq/common/charset
  tzq/lib/primitives
  tzq/lib/primitives/memops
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
  tzq/lib/httpc
  tzq/lib/commoncmd
  tzq/cmd/tzqd/windows
)
foreach(d IN LISTS QLNS_WINDOWS_COMPONENTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/${d} ${PROJECT_BINARY_DIR}/${d})
endforeach()
