# Cross-compiling for macOS on Apple silicon (tools/build/macos_toolchain.cmake):
#   pip wheel SDIST --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE=tools/build/toolchains/macos-arm64.cmake
#     --config-settings=cmake.define.KORVANE_ZIG=ZIG --config-settings=install.strip=false
#     --config-settings=wheel.tags=cp312-cp312-macosx_11_0_arm64
# macOS 11, the first to run on Apple silicon.
set(KORVANE_MACOS_ARCH arm64)
set(KORVANE_MACOS_MIN 11.0)
include("${CMAKE_CURRENT_LIST_DIR}/../macos_toolchain.cmake")
