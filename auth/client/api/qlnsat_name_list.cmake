# Lists of exported names, shared by the build (cmake/Auth.cmake) and the API generator
# (qlnsat_api_gen.cmake): the extra export list of the authentication library and the export
# lists of the other shared libraries of the authentication side.

# The names of a list file (one a line; "#" starts a comment; a missing file is empty) appended
# to the list named out, each once. A line that is not a symbol name is an error.
function(qlnsat_read_name_list file out)
  set(names ${${out}})
  if(EXISTS ${file})
    file(STRINGS ${file} lines)
    foreach(l IN LISTS lines)
      string(REGEX REPLACE "#.*" "" l "${l}")
      string(STRIP "${l}" l)
      if(l STREQUAL "")
        continue()
      endif()
      if(NOT l MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        message(FATAL_ERROR "${file}: not a symbol name: '${l}'")
      endif()
      if(NOT l IN_LIST names)
        list(APPEND names "${l}")
      endif()
    endforeach()
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The text of a linker version script that makes the names global and everything else local.
function(qlnsat_version_script_text out comment)
  set(text "")
  if(NOT comment STREQUAL "")
    set(text "/* ${comment} */\n")
  endif()
  string(APPEND text "{\n")
  if(ARGN)
    string(APPEND text "  global:\n")
    foreach(n IN LISTS ARGN)
      string(APPEND text "    ${n};\n")
    endforeach()
  endif()
  string(APPEND text "  local: *;\n};\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
