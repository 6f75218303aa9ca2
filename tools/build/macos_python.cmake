# The interpreter of a macOS cross build (tools/build/toolchains/macos-*.cmake), standing in for
# find_package(Python), which takes the building interpreter for the target's: what the build
# reads of it (Python_VERSION*, Python_SOABI, Python_EXECUTABLE, Python::Module) and
# python_add_library. The headers are the building interpreter's, of the release built for,
# with a macOS pyconfig.h (tools/build/macos_python.py); Python_EXECUTABLE otherwise only runs
# generators.
find_program(Python_EXECUTABLE NAMES python3 python REQUIRED)
set(korvane_python_dir "${CMAKE_BINARY_DIR}/macos-python")
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import sys, sysconfig; print(sysconfig.get_paths()['include'])"
  OUTPUT_VARIABLE korvane_build_headers OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE korvane_result)
if(NOT korvane_result)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/build/macos_python.py"
            --headers "${korvane_build_headers}" --out "${korvane_python_dir}"
    RESULT_VARIABLE korvane_result)
endif()
if(korvane_result)
  message(FATAL_ERROR "tools/build/macos_python.py failed for ${Python_EXECUTABLE}: ${korvane_result}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/tools/build/macos_python.py")

file(STRINGS "${korvane_python_dir}/include/patchlevel.h" korvane_version_line
     REGEX "^#define[ \t]+PY_VERSION[ \t]+\"")
if(NOT korvane_version_line MATCHES "\"(([0-9]+)\\.([0-9]+)\\.([0-9]+))")
  message(FATAL_ERROR "No PY_VERSION in ${korvane_python_dir}/include/patchlevel.h")
endif()
set(Python_VERSION "${CMAKE_MATCH_1}")
set(Python_VERSION_MAJOR "${CMAKE_MATCH_2}")
set(Python_VERSION_MINOR "${CMAKE_MATCH_3}")
set(Python_VERSION_PATCH "${CMAKE_MATCH_4}")
# macOS's extension suffix: sealedset.cpython-312-darwin.so
set(Python_SOABI "cpython-${Python_VERSION_MAJOR}${Python_VERSION_MINOR}-darwin")

# No libpython: the interpreter that loads a module provides what it uses.
add_library(Python::Module INTERFACE IMPORTED)
set_target_properties(Python::Module PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${korvane_python_dir}/include"
  INTERFACE_LINK_OPTIONS "LINKER:-undefined,dynamic_lookup")
# No interpreter to embed: the test-only embedding program is not built.
set(Python_Development.Embed_FOUND FALSE)

# python_add_library(NAME MODULE [WITH_SOABI] SOURCES...), as FindPython's for a module.
function(python_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "WITH_SOABI" "" "")
  if(NOT type STREQUAL "MODULE")
    message(FATAL_ERROR "python_add_library: only MODULE libraries in a macOS cross build")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Python::Module)
  if(arg_WITH_SOABI)
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".${Python_SOABI}.so")
  else()
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
  endif()
endfunction()
