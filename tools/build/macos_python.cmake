# The interpreter of a macOS cross build (tools/build/toolchains/macos-*.cmake), standing in for
# find_package(Python), which takes the building interpreter for the target's: what the build
# reads of it (Python_VERSION*, Python_SOABI, Python_EXECUTABLE, Python::Module) and
# python_add_library. The headers are the building interpreter's with a macOS pyconfig.h, made
# by tools/build/macos_python.py (tools/build/made_python.cmake).
include("${CMAKE_CURRENT_LIST_DIR}/made_python.cmake")
set(korvane_python_dir "${CMAKE_BINARY_DIR}/macos-python")
korvane_make_python_headers(macos_python.py "${korvane_python_dir}")
# macOS's extension suffix: sealedset.cpython-312-darwin.so
set(Python_SOABI "cpython-${Python_VERSION_MAJOR}${Python_VERSION_MINOR}-darwin")
set(korvane_module_extension ".so")

# No libpython: the interpreter that loads a module provides what it uses.
add_library(Python::Module INTERFACE IMPORTED)
set_target_properties(Python::Module PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${korvane_python_dir}/include"
  INTERFACE_LINK_OPTIONS "LINKER:-undefined,dynamic_lookup")
# No interpreter to embed: the test-only embedding program is not built.
set(Python_Development.Embed_FOUND FALSE)
