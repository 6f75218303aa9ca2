"""The platforms korvane's wheels are made for, and how each names its files: the one place the
noxfile, the release checks, the cross builds and the tests read these facts from.

Runs on every supported interpreter (the tests import it), so no syntax past 3.8's.
"""

import dataclasses
import pathlib
import re
from typing import Optional, Tuple

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOLCHAINS = ROOT / "tools" / "build" / "toolchains"
MODULES = ("sealedset", "unsealer")


def minor_of(version):
    """"3.12" (or "3.12.4") -> "312", as tags and DLL names spell a release."""
    major, minor = version.split(".")[:2]
    return f"{major}{minor}"


@dataclasses.dataclass(frozen=True)
class Platform:
    name: str  # how sessions, folders and logs name it
    # The platform tags its wheels carry, the one a wheel is built for first: every tag after
    # it is an alias that the repair step adds.
    wheel_tags: Tuple[str, ...]
    # The CMake toolchain file of a cross build (under tools/build/toolchains); None: native.
    toolchain: Optional[str]
    # An extension module's file name after the module's name; {minor} is "312".
    module_suffix: str
    # The platform tag a cross build is given (-Cwheel.tags) where the repair step retags it;
    # None: the first of wheel_tags.
    build_tag: Optional[str] = None
    # What a program's file name ends in.
    program_suffix: str = ""

    @property
    def wheel_tag(self):
        return self.wheel_tags[0]

    def abi_tag(self, version):
        """cp312-cp312-<platform>: what `-Cwheel.tags` sets for a cross build."""
        minor = minor_of(version)
        return f"cp{minor}-cp{minor}-{self.build_tag or self.wheel_tag}"

    def module_file(self, module, version):
        return module + self.module_suffix.format(minor=minor_of(version))

    def module_of(self, file_name):
        """(module, "3.12") of the file name of one of our modules on this platform (the
        inverse of module_file); None for any other name."""
        before, after = self.module_suffix.split("{minor}")
        for module in MODULES:
            found = re.fullmatch(re.escape(module + before) + r"3(\d+)" + re.escape(after), file_name)
            if found:
                return module, f"3.{found.group(1)}"
        return None

    def toolchain_file(self):
        return None if self.toolchain is None else TOOLCHAINS / self.toolchain

    def toolchain_in_tree(self):
        """The toolchain file by its path in a source tree (an unpacked sdist, or this checkout)."""
        return None if self.toolchain is None else TOOLCHAINS.relative_to(ROOT).joinpath(self.toolchain).as_posix()


# glibc 2.17 and later: exactly these tags, though the libraries need less today, so that a
# later build that takes a newer symbol still keeps the promise or fails (auditwheel refuses a
# wheel that needs more).
LINUX_X86_64 = Platform(
    name="linux-x86_64",
    wheel_tags=("manylinux_2_17_x86_64", "manylinux2014_x86_64"),
    toolchain=None,
    module_suffix=".cpython-{minor}-x86_64-linux-gnu.so",
)
# MinGW-w64 for the Universal CRT, the C runtime of python.org's CPython.
WINDOWS_X86_64 = Platform(
    name="windows-x86_64",
    wheel_tags=("win_amd64",),
    toolchain="mingw-w64-x86_64.cmake",
    module_suffix=".cp{minor}-win_amd64.pyd",
    program_suffix=".exe",
)
# Debian's GCC cross compiler with the glibc it comes with; held to x86-64's promise, glibc 2.17
# and later, which on aarch64 is also the oldest there is (its glibc starts at 2.17, and
# manylinux2014 is the first policy that has aarch64).
LINUX_AARCH64 = Platform(
    name="linux-aarch64",
    wheel_tags=("manylinux_2_17_aarch64", "manylinux2014_aarch64"),
    toolchain="aarch64-linux-gnu.cmake",
    module_suffix=".cpython-{minor}-aarch64-linux-gnu.so",
    build_tag="linux_aarch64",
)

# Zig's Clang and LLVM's Mach-O linker (tools/build/macos_toolchain.cmake). macOS 11 is the first
# on Apple silicon; on Intel, OS X 10.9, the oldest that python.org's CPython 3.8 to 3.12 run on.
MACOS_ARM64 = Platform(
    name="macos-arm64",
    wheel_tags=("macosx_11_0_arm64",),
    toolchain="macos-arm64.cmake",
    module_suffix=".cpython-{minor}-darwin.so",
)
MACOS_X86_64 = Platform(
    name="macos-x86_64",
    wheel_tags=("macosx_10_9_x86_64",),
    toolchain="macos-x86_64.cmake",
    module_suffix=".cpython-{minor}-darwin.so",
)


def python_dll(version):
    """The DLL a Windows module of `version` imports the interpreter from: python312.dll."""
    return f"python{minor_of(version)}.dll"
