# The interpreter of a Windows x64 cross build (tools/build/toolchains/mingw-w64-x86_64.cmake), standing in for
# find_package(Python): what the build reads of it (Python_VERSION*, Python_SOABI,
# Python_EXECUTABLE, Python::Module, Python::Python of the test-only embedding program) and
# python_add_library. The interpreter's Windows headers (include/ with a Windows pyconfig.h) and
# the import library of pythonXY.dll are made by tools/build/windows_python.py from the headers of
# Python_EXECUTABLE, the interpreter that runs the build, which is of the release built for.
find_program(Python_EXECUTABLE NAMES python3 python REQUIRED)
set(korvane_python_dir "${CMAKE_BINARY_DIR}/windows-python")
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import sys, sysconfig; print('%d.%d;%s' % (*sys.version_info[:2], sysconfig.get_paths()['include']))"
  OUTPUT_VARIABLE korvane_build_python OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE korvane_result)
list(GET korvane_build_python 0 korvane_build_version)
list(GET korvane_build_python 1 korvane_build_headers)
if(NOT korvane_result)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/build/windows_python.py"
            --version "${korvane_build_version}" --headers "${korvane_build_headers}"
            --out "${korvane_python_dir}"
    RESULT_VARIABLE korvane_result)
endif()
if(korvane_result)
  message(FATAL_ERROR "tools/build/windows_python.py failed for ${Python_EXECUTABLE}: ${korvane_result}")
endif()

file(STRINGS "${korvane_python_dir}/include/patchlevel.h" korvane_version_line
     REGEX "^#define[ \t]+PY_VERSION[ \t]+\"")
if(NOT korvane_version_line MATCHES "\"(([0-9]+)\\.([0-9]+)\\.([0-9]+))")
  message(FATAL_ERROR "No PY_VERSION in ${korvane_python_dir}/include/patchlevel.h")
endif()
set(Python_VERSION "${CMAKE_MATCH_1}")
set(Python_VERSION_MAJOR "${CMAKE_MATCH_2}")
set(Python_VERSION_MINOR "${CMAKE_MATCH_3}")
set(Python_VERSION_PATCH "${CMAKE_MATCH_4}")
# Windows' extension suffix: sealedset.cp312-win_amd64.pyd
set(Python_SOABI "cp${Python_VERSION_MAJOR}${Python_VERSION_MINOR}-win_amd64")

set(korvane_import_library
    "${korvane_python_dir}/libpython${Python_VERSION_MAJOR}${Python_VERSION_MINOR}.dll.a")
if(NOT EXISTS "${korvane_import_library}")
  message(FATAL_ERROR "No import library ${korvane_import_library}")
endif()

add_library(Python::Module INTERFACE IMPORTED)
set_target_properties(Python::Module PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${korvane_python_dir}/include"
  INTERFACE_LINK_LIBRARIES "${korvane_import_library}")
# A program embedding the interpreter links the same import library: on Windows a module and a
# program both take their Python from the DLL.
add_library(Python::Python INTERFACE IMPORTED)
set_target_properties(Python::Python PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${korvane_python_dir}/include"
  INTERFACE_LINK_LIBRARIES "${korvane_import_library}")
set(Python_Development.Embed_FOUND TRUE)

# python_add_library(NAME MODULE [WITH_SOABI] SOURCES...), as FindPython's for a module.
function(python_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "WITH_SOABI" "" "")
  if(NOT type STREQUAL "MODULE")
    message(FATAL_ERROR "python_add_library: only MODULE libraries in a Windows cross build")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Python::Module)
  if(arg_WITH_SOABI)
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".${Python_SOABI}.pyd")
  else()
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".pyd")
  endif()
endfunction()
