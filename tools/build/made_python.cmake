# What the Windows and macOS cross builds share in standing in for find_package(Python)
# (windows_python.cmake, macos_python.cmake): the target's headers, made by a tool of tools/build
# from the headers of Python_EXECUTABLE, the interpreter that runs the build, which is of the
# release built for; the release read from them; and python_add_library.
find_program(Python_EXECUTABLE NAMES python3 python REQUIRED)

# Runs tools/build/<tool> [--version X.Y] --headers <the building interpreter's> --out <folder>,
# then sets Python_VERSION, _MAJOR, _MINOR and _PATCH from the headers it made.
macro(korvane_make_python_headers tool folder)
  cmake_parse_arguments(korvane_made "WITH_VERSION" "" "" ${ARGN})
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
            "import sys, sysconfig; print('%d.%d;%s' % (*sys.version_info[:2], sysconfig.get_paths()['include']))"
    OUTPUT_VARIABLE korvane_build_python OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE korvane_result)
  if(NOT korvane_result)
    list(GET korvane_build_python 0 korvane_build_version)
    list(GET korvane_build_python 1 korvane_build_headers)
    set(korvane_tool_version)
    if(korvane_made_WITH_VERSION)
      set(korvane_tool_version --version "${korvane_build_version}")
    endif()
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/build/${tool}" ${korvane_tool_version}
              --headers "${korvane_build_headers}" --out "${folder}"
      RESULT_VARIABLE korvane_result)
  endif()
  if(korvane_result)
    message(FATAL_ERROR "tools/build/${tool} failed for ${Python_EXECUTABLE}: ${korvane_result}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tools/build/${tool}")

  file(STRINGS "${folder}/include/patchlevel.h" korvane_version_line
       REGEX "^#define[ \t]+PY_VERSION[ \t]+\"")
  if(NOT korvane_version_line MATCHES "\"(([0-9]+)\\.([0-9]+)\\.([0-9]+))")
    message(FATAL_ERROR "No PY_VERSION in ${folder}/include/patchlevel.h")
  endif()
  set(Python_VERSION "${CMAKE_MATCH_1}")
  set(Python_VERSION_MAJOR "${CMAKE_MATCH_2}")
  set(Python_VERSION_MINOR "${CMAKE_MATCH_3}")
  set(Python_VERSION_PATCH "${CMAKE_MATCH_4}")
endmacro()

# python_add_library(NAME MODULE [WITH_SOABI] SOURCES...), as FindPython's for a module; the
# file ends in korvane_module_extension (".pyd", ".so").
function(python_add_library name type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "WITH_SOABI" "" "")
  if(NOT type STREQUAL "MODULE")
    message(FATAL_ERROR "python_add_library: only MODULE libraries in a cross build")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Python::Module)
  if(arg_WITH_SOABI)
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".${Python_SOABI}${korvane_module_extension}")
  else()
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX "${korvane_module_extension}")
  endif()
endfunction()
