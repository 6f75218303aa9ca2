# What the macOS toolchain files (tools/build/toolchains/macos-*.cmake) share, after setting
# KORVANE_MACOS_ARCH (arm64, x86_64) and KORVANE_MACOS_MIN (the oldest macOS the build runs on).
# Zig's Clang compiles, against the macOS headers Zig carries (PyPI's ziglang, KORVANE_ZIG).
# Zig's own linker cannot make a bundle, so LLVM's Mach-O linker links (ld64.lld, Debian's
# lld), through Debian's clang++ as its driver (tools/build/macos_rules.cmake), against the
# libSystem stubs Zig carries: nothing of a C++ runtime, only libSystem's symbols and the
# interpreter's, which it resolves at load time.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${KORVANE_MACOS_ARCH})

set(KORVANE_ZIG "" CACHE FILEPATH "zig of PyPI's ziglang: the compiler of a macOS build")
if(NOT KORVANE_ZIG)
  find_program(korvane_zig_found zig)
  if(NOT korvane_zig_found)
    message(FATAL_ERROR "A macOS build needs zig: pip install ziglang, then "
                        "-DKORVANE_ZIG=<its site-packages>/ziglang/zig")
  endif()
  set(KORVANE_ZIG "${korvane_zig_found}" CACHE FILEPATH "" FORCE)
endif()
find_program(KORVANE_MACOS_LINK_DRIVER NAMES clang++ clang)
find_program(korvane_ld64 ld64.lld)
if(NOT KORVANE_MACOS_LINK_DRIVER OR NOT korvane_ld64)
  message(FATAL_ERROR "A macOS build links with clang++ and ld64.lld (Debian's clang and lld)")
endif()
# The compiler checks' own builds configure with these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     KORVANE_ZIG KORVANE_MACOS_LINK_DRIVER KORVANE_MACOS_ARCH KORVANE_MACOS_MIN)

get_filename_component(korvane_zig_dir "${KORVANE_ZIG}" DIRECTORY)
set(KORVANE_MACOS_LIBSYSTEM "${korvane_zig_dir}/lib/libc/darwin/libSystem.tbd")
if(KORVANE_MACOS_ARCH STREQUAL "arm64")
  set(korvane_zig_arch aarch64)
else()
  set(korvane_zig_arch ${KORVANE_MACOS_ARCH})
endif()
set(CMAKE_CXX_COMPILER "${KORVANE_ZIG}" c++)
set(CMAKE_CXX_COMPILER_TARGET ${korvane_zig_arch}-macos.${KORVANE_MACOS_MIN})
# Zig's Clang adds UndefinedBehaviorSanitizer to an unoptimised build, whose runtime is Zig's own.
# A libSystem function newer than KORVANE_MACOS_MIN fails the build rather than the import.
set(CMAKE_CXX_FLAGS_INIT "-fno-sanitize=undefined -Werror=unguarded-availability")
# The link driver's name for the same target.
set(KORVANE_MACOS_TRIPLE ${KORVANE_MACOS_ARCH}-apple-macos${KORVANE_MACOS_MIN})
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/macos_rules.cmake")

# The links leave out local symbols and debug information (-S -x) and sign arm64 code; a strip
# afterwards (cmake --install --strip, which scikit-build-core runs unless install.strip=false)
# would break the signature, and this machine's strip rewrites Mach-O differently on every run.
find_program(korvane_no_strip true)
set(CMAKE_STRIP "${korvane_no_strip}" CACHE FILEPATH "No strip after the link: see macos_toolchain.cmake" FORCE)

# Nothing of this machine's headers or libraries: the target's come with zig.
set(CMAKE_FIND_ROOT_PATH "${korvane_zig_dir}/lib/libc")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
