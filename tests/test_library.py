"""What the shipped libraries expose to the dynamic linker, and how they are built."""

import pathlib
import platform
import re
import subprocess
import sys

import pytest

import support
from support import SANITIZED, SUPPORTED, SWITCHES, library, program

LIBRARIES = ["sealedset", "unsealer"]
# Functions that could put the data set or anything else on disk.
FILE_WRITERS = {"fopen", "fopen64", "open", "open64", "openat", "creat", "fwrite", "write",
                "pwrite", "mkstemp", "tmpfile", "rename", "unlink"}
# A Windows build's PE, read and held to its toolchain's rules as the release files are.
PE = support.tool("release/pe")

# The ELF with binutils, a Windows build's PE with tools/release/pe.py.
WINDOWS = sys.platform == "win32"
native = pytest.mark.skipif(sys.platform not in ("linux", "win32"),
                            reason="reads the ELF of a Linux build or the PE of a Windows one")


def output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_exports_only_its_init_function(name):
    if WINDOWS:
        image = PE.read(library(name))
        symbols = image.exports + ["(by ordinal only)"] * image.ordinal_exports
    else:
        symbols = output("nm", "-D", "--defined-only", str(library(name))).split()[2::3]
    assert symbols == [f"PyInit_{name}"]


@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_imports_no_file_writing_function(name):
    if WINDOWS:
        assert PE.opener_problems(PE.read(library(name))) == []
        return
    undefined = {line.split()[-1].split("@")[0]
                 for line in output("nm", "-D", "--undefined-only", str(library(name))).splitlines()}
    assert undefined & FILE_WRITERS == set()


@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_hardened(name):
    path = str(library(name))
    if WINDOWS:
        # The DLL characteristics, and functions that check a stack guard (MinGW-w64's
        # -fstack-protector-strong, MSVC's /GS). Fortify leaves nothing to read in a PE image.
        assert PE.hardening_problems(PE.read(path)) == []
        return
    headers = output("readelf", "-W", "-l", "-d", path)
    assert "GNU_RELRO" in headers
    assert re.search(r"\(FLAGS\).*\bBIND_NOW\b", headers) or re.search(r"\(FLAGS_1\).*\bNOW\b", headers)
    stack = re.search(r"GNU_STACK.*", headers).group(0)
    assert stack.split()[-2] == "RW", stack
    undefined = {line.split()[-1].split("@")[0]
                 for line in output("nm", "-D", "--undefined-only", path).splitlines()}
    assert "__stack_chk_fail" in undefined
    # The same for GCC and Clang builds. No printf family: glibc checks it only where GCC
    # compiles the call. Nor any other __*_chk call to require: the frame copies with the
    # compiler's builtins into buffers it bounds itself or objects the interpreter sizes, which
    # leaves _FORTIFY_SOURCE nothing to check under either compiler.
    assert {f for f in undefined if re.fullmatch(r"(__)?v?(s|sn|f|d|as)?printf(_chk)?", f)} == set()


@pytest.mark.skipif(SANITIZED, reason="sanitized builds need the sanitizer runtimes")
@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_needs_only_the_c_library(name):
    # No C++ runtime to load and bind at import; on Windows the interpreter's DLL, its C
    # runtime, the Universal CRT (msvcrt.dll would be a second one), KERNEL32 and, built with
    # MSVC, vcruntime140.dll: the toolchain's rules in tools/release/pe.py.
    if WINDOWS:
        image, minor = PE.read(library(name)), sys.version_info[1]
        assert PE.dll_problems(image, minor) == []
        # Each name taken from the interpreter's DLL is one it exports.
        dll = pathlib.Path(sys.base_prefix, PE.python_dll(f"3.{minor}"))
        exports = PE.dll_exports(dll.read_bytes()) if dll.is_file() else None
        assert PE.python_name_problems(image, minor, exports, folder=None) == []
        return
    # On aarch64 glibc keeps the stack protector's guard in the dynamic loader
    # (__stack_chk_guard), which the manylinux policies allow.
    allowed = {"aarch64": ["libc.so.6", "ld-linux-aarch64.so.1"]}.get(platform.machine(), ["libc.so.6"])
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", output("readelf", "-d", str(library(name))))
    assert sorted(needed) == sorted(allowed)


def test_what_the_build_decides_by_version_is_the_tests_table(ft):
    # The frame's switches and the constant tables' form, as built for this interpreter: every
    # test that depends on them reads them from support.BY_VERSION.
    assert ft.switches() == SWITCHES


def configured_for():
    """(interpreter version, ABI tag, what configuring for it says) at both ends of the supported
    releases and past them; None where it is supported."""
    first, last = (int(version.split(".")[1]) for version in (SUPPORTED[0], SUPPORTED[-1]))
    supported = f"supports CPython {SUPPORTED[0]} to {SUPPORTED[-1]}"
    return [
        (f"3.{first}.0", f"cpython-3{first}-x86_64-linux-gnu", None),
        (f"3.{last}.2", f"cpython-3{last}-x86_64-linux-gnu", None),
        (f"3.{last}.2", f"cpython-3{last}d-x86_64-linux-gnu", None),
        (f"3.{first - 1}.17", f"cpython-3{first - 1}m-x86_64-linux-gnu",
         f"{supported}; this is 3.{first - 1}.17"),
        (f"3.{last + 1}.0", f"cpython-3{last + 1}-x86_64-linux-gnu",
         f"{supported}; this is 3.{last + 1}.0"),
        (f"3.{last}.0", f"cpython-3{last}t-x86_64-linux-gnu",
         "with the GIL; this is a free-threaded build"),
    ]


@pytest.mark.build
@pytest.mark.parametrize("version, soabi, refusal", configured_for())
def test_configuring_for_an_unknown_interpreter_stops_with_one_message(version, soabi, refusal):
    cmake = program("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to run the build's version check (pip install cmake)")
    script = pathlib.Path(__file__).parents[1] / "tools" / "build" / "supported_python.cmake"
    done = subprocess.run([cmake, f"-DPython_VERSION={version}", f"-DPython_SOABI={soabi}",
                           "-P", str(script)], capture_output=True, text=True)
    if refusal is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0 and refusal in " ".join(done.stderr.split())
