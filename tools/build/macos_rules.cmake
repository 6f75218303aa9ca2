# The link rules of a macOS cross build (tools/build/macos_toolchain.cmake): Debian's clang++
# drives ld64.lld for the target, against libSystem's stubs alone (-nostdlib: no C++ runtime,
# no compiler runtime archive), keeping no local symbols or debug information. Each module's
# map of what went in is written beside it (<module>.so.map).
set(korvane_link "\"${KORVANE_MACOS_LINK_DRIVER}\" --target=${KORVANE_MACOS_TRIPLE} -fuse-ld=lld -nostdlib -Wl,-S,-x")
set(CMAKE_CXX_CREATE_SHARED_MODULE
    "${korvane_link} <CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS> <LINK_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES> \"${KORVANE_MACOS_LIBSYSTEM}\" -Wl,-map,<TARGET>.map")
set(CMAKE_CXX_LINK_EXECUTABLE
    "${korvane_link} <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> \"${KORVANE_MACOS_LIBSYSTEM}\"")
