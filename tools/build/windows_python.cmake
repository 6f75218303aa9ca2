# The interpreter of a Windows x64 cross build (tools/build/toolchains/mingw-w64-x86_64.cmake),
# standing in for find_package(Python): what the build reads of it (Python_VERSION*,
# Python_SOABI, Python_EXECUTABLE, Python::Module, Python::Python of the test-only embedding
# program) and python_add_library. The interpreter's Windows headers (include/ with a Windows
# pyconfig.h) and the import library of pythonXY.dll are made by tools/build/windows_python.py
# (tools/build/made_python.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/made_python.cmake")
set(korvane_python_dir "${CMAKE_BINARY_DIR}/windows-python")
korvane_make_python_headers(windows_python.py "${korvane_python_dir}" WITH_VERSION)
# Windows' extension suffix: sealedset.cp312-win_amd64.pyd
set(Python_SOABI "cp${Python_VERSION_MAJOR}${Python_VERSION_MINOR}-win_amd64")
set(korvane_module_extension ".pyd")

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
