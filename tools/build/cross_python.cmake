# The interpreter of a Linux cross build (tools/build/toolchains/aarch64-linux-gnu.cmake), through
# find_package(Python): the building interpreter, of this machine and of the release built for,
# runs the generators and gives the version; the target's own headers, where
# KORVANE_TARGET_PYTHON_INCLUDE names them, replace its headers, and the modules' suffix names
# the target (sealedset.cpython-312-aarch64-linux-gnu.so). Without that folder the building
# interpreter's headers stand in: tools/aarch64/check_headers.py shows that what differs between
# architectures in pyconfig.h is nothing the modules compile against.
set(KORVANE_TARGET_PYTHON_INCLUDE "" CACHE PATH
    "The target interpreter's include folder (Python.h and its own pyconfig.h)")
if(NOT KORVANE_TARGET_MULTIARCH)
  message(FATAL_ERROR "A Linux cross build needs KORVANE_TARGET_MULTIARCH from its toolchain file")
endif()
# The interpreter is this machine's and runs as it is (CMake 4.1 and later would look for the
# target's otherwise, through an emulator).
if(POLICY CMP0190)
  cmake_policy(SET CMP0190 NEW)
endif()
set(Python_CROSSCOMPILING_EMULATOR "")
if(KORVANE_TARGET_PYTHON_INCLUDE)
  if(NOT EXISTS "${KORVANE_TARGET_PYTHON_INCLUDE}/Python.h")
    message(FATAL_ERROR "KORVANE_TARGET_PYTHON_INCLUDE=${KORVANE_TARGET_PYTHON_INCLUDE} has no Python.h")
  endif()
  set(Python_INCLUDE_DIR "${KORVANE_TARGET_PYTHON_INCLUDE}")
endif()
find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)
if(KORVANE_TARGET_PYTHON_INCLUDE)
  set_property(TARGET Python::Module PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_TARGET_PYTHON_INCLUDE}")
  message(STATUS "The target's headers: ${KORVANE_TARGET_PYTHON_INCLUDE}")
else()
  # A copy, less what the building machine's configure found that the target's C library
  # lacks: <crypt.h>, which Python.h of 3.8 to 3.10 includes where HAVE_CRYPT_H is set (glibc
  # no longer ships it; libxcrypt does) and the modules never use.
  set(korvane_standin "${CMAKE_BINARY_DIR}/target-python/include")
  file(REMOVE_RECURSE "${korvane_standin}")
  file(COPY "${Python_INCLUDE_DIR}/" DESTINATION "${korvane_standin}")
  file(READ "${korvane_standin}/pyconfig.h" korvane_pyconfig)
  if(korvane_pyconfig MATCHES "include <[a-z0-9_]+-linux-gnu[a-z0-9]*/python")
    message(FATAL_ERROR "The headers of ${Python_EXECUTABLE} choose a pyconfig.h by architecture: "
                        "give the target's (KORVANE_TARGET_PYTHON_INCLUDE)")
  endif()
  string(REGEX REPLACE "#define HAVE_CRYPT_H 1" "/* #undef HAVE_CRYPT_H */" korvane_pyconfig "${korvane_pyconfig}")
  file(WRITE "${korvane_standin}/pyconfig.h" "${korvane_pyconfig}")
  set_property(TARGET Python::Module PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${korvane_standin}")
  message(STATUS "No KORVANE_TARGET_PYTHON_INCLUDE: the headers of ${Python_EXECUTABLE} stand in")
endif()
# cpython-312-x86_64-linux-gnu (with any ABI flags) -> cpython-312-aarch64-linux-gnu
if(NOT Python_SOABI MATCHES "^(cpython-[0-9]+[a-z]*)-")
  message(FATAL_ERROR "Cannot make the target's suffix from ${Python_EXECUTABLE}'s SOABI ${Python_SOABI}")
endif()
set(Python_SOABI "${CMAKE_MATCH_1}-${KORVANE_TARGET_MULTIARCH}")
