# The host's catalog tools for a cross build (the Windows tree): the catalogs are made on the
# build machine, as the native tree makes them. The native tools are built from the same
# sources in a build directory of their own below this one; nothing else of the native tree
# is built there.
include(ExternalProject)
set(host_dir ${PROJECT_BINARY_DIR}/host-tools)
set(msgcatgen_tool ${host_dir}/tzq/tools/msgcatgen/msgcatgen)
set(msgcatmap_tool ${host_dir}/tzq/tools/msgcatmap/msgcatmap)
set(launchers)
find_program(QLNS_CCACHE ccache)
if(QLNS_CCACHE)
  set(launchers -DCMAKE_C_COMPILER_LAUNCHER=${QLNS_CCACHE} -DCMAKE_CXX_COMPILER_LAUNCHER=${QLNS_CCACHE})
endif()
ExternalProject_Add(msgcat_host_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${host_dir}
  CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLNS_BUILD_BENCHMARKS=OFF ${launchers}
             -DCMAKE_TOOLCHAIN_FILE= -DCMAKE_C_COMPILER=cc -DCMAKE_CXX_COMPILER=c++
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${host_dir} --target msgcatgen msgcatmap
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${msgcatgen_tool} ${msgcatmap_tool}
  USES_TERMINAL_BUILD ON)
set(tool_targets msgcat_host_tools)
