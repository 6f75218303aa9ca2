# Cross-compiling for macOS on Intel (tools/build/macos_toolchain.cmake):
#   pip wheel SDIST --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE=tools/build/toolchains/macos-x86_64.cmake
#     --config-settings=cmake.define.KORVANE_ZIG=ZIG --config-settings=install.strip=false
#     --config-settings=wheel.tags=cp312-cp312-macosx_10_9_x86_64
# OS X 10.9, the oldest python.org's CPython 3.8 to 3.12 run on: the modules take nothing newer
# from libSystem.
set(KORVANE_MACOS_ARCH x86_64)
set(KORVANE_MACOS_MIN 10.9)
include("${CMAKE_CURRENT_LIST_DIR}/../macos_toolchain.cmake")
