# Cross-compiling for Linux aarch64 with Debian's GCC cross compiler (g++-aarch64-linux-gnu) and
# the target's glibc that comes with it; auditwheel then holds the modules to the same manylinux
# policy as the x86-64 ones.
#   pip wheel SDIST -Ccmake.define.CMAKE_TOOLCHAIN_FILE=tools/build/toolchains/aarch64-linux-gnu.cmake \
#       -Cwheel.tags=cp312-cp312-linux_aarch64 [-Ccmake.define.KORVANE_TARGET_PYTHON_INCLUDE=DIR]
# The building interpreter, of this machine and of the release built for, runs the generators;
# DIR holds the target interpreter's headers, else the building one's stand in
# (tools/build/cross_python.cmake, tools/aarch64/check_headers.py).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# The target's multiarch name, which its extension modules' suffix ends with.
set(KORVANE_TARGET_MULTIARCH aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KORVANE_TARGET_MULTIARCH}-gcc)
set(CMAKE_CXX_COMPILER ${KORVANE_TARGET_MULTIARCH}-g++)

# Libraries and headers of the target only; programs (the generators' Python) of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_TARGET_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
