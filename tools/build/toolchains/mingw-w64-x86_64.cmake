# Cross-compiling for Windows x64 with Debian's MinGW-w64 for the Universal CRT
# (g++-mingw-w64-ucrt64, Debian unstable), the C runtime python.org's CPython and MSVC builds use:
# a module linked to msvcrt.dll would put a second C runtime in the interpreter's process.
#   cmake -DCMAKE_TOOLCHAIN_FILE=tools/build/toolchains/mingw-w64-x86_64.cmake -DPython_EXECUTABLE=PYTHON ...
# PYTHON, a Linux interpreter of the release built for, runs the generators and lends its headers
# to tools/build/windows_python.cmake, which makes the Windows ones from them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(korvane_mingw x86_64-w64-mingw32ucrt)
set(CMAKE_C_COMPILER ${korvane_mingw}-gcc)
set(CMAKE_CXX_COMPILER ${korvane_mingw}-g++)
set(CMAKE_RC_COMPILER ${korvane_mingw}-windres)

# Libraries and headers of the target only; programs (the generators' Python) of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${korvane_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
