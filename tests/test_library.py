"""What the shipped libraries expose to the dynamic linker, and how they are built."""

import pathlib
import re
import struct
import subprocess
import sys

import pytest

import support
from support import SANITIZED, SUPPORTED, SWITCHES, library, program

LIBRARIES = ["sealedset", "unsealer"]
# Functions that could put the data set or anything else on disk.
FILE_WRITERS = {"fopen", "fopen64", "open", "open64", "openat", "creat", "fwrite", "write",
                "pwrite", "mkstemp", "tmpfile", "rename", "unlink"}
# A Linux build's ELF, and a Windows build's PE read and held to its toolchain's rules as the
# release files are.
WINDOWS = sys.platform == "win32"
if WINDOWS:
    PE = support.tool("release/pe")
elif sys.platform == "linux":
    ELF = support.tool("release/elf")
native = pytest.mark.skipif(sys.platform not in ("linux", "win32"),
                            reason="reads the ELF of a Linux build or the PE of a Windows one")


@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_exports_only_its_init_function(name):
    if WINDOWS:
        image = PE.read(library(name))
        symbols = image.exports + ["(by ordinal only)"] * image.ordinal_exports
    else:
        symbols = ELF.Elf(library(name)).defined
    assert symbols == [f"PyInit_{name}"]


@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_imports_no_file_writing_function(name):
    if WINDOWS:
        assert PE.opener_problems(PE.read(library(name))) == []
        return
    assert set(ELF.Elf(library(name)).undefined) & FILE_WRITERS == set()


@native
@pytest.mark.parametrize("name", LIBRARIES)
def test_hardened(name):
    if WINDOWS:
        # The DLL characteristics, and functions that check a stack guard (MinGW-w64's
        # -fstack-protector-strong, MSVC's /GS). Fortify leaves nothing to read in a PE image.
        assert PE.hardening_problems(PE.read(library(name))) == []
        return
    assert broken_rules(ELF.Elf(library(name))) == []


# A Linux build's hardening, the same for GCC and Clang builds. No printf family: glibc checks
# it only where GCC compiles the call. Nor any other __*_chk call to require: the frame copies
# with the compiler's builtins into buffers it bounds itself or objects the interpreter sizes,
# which leaves _FORTIFY_SOURCE nothing to check under either compiler.
ELF_RULES = {
    "full RELRO": lambda image: image.relro and image.bind_now,
    "a stack that cannot be run": lambda image: image.stack == "RW",
    "calls to __stack_chk_fail": lambda image: "__stack_chk_fail" in image.undefined,
    "no printf family": lambda image: not any(
        re.fullmatch(r"(__)?v?(s|sn|f|d|as)?printf(_chk)?", f) for f in image.undefined),
}


def broken_rules(image):
    return [rule for rule, holds in ELF_RULES.items() if not holds(image)]


def program_header(data, kind):
    """The file offset of the first program header of type `kind` (ELF64, little-endian)."""
    start, size, count = struct.unpack_from("<Q", data, 0x20)[0], *struct.unpack_from("<HH", data, 0x36)
    return next(at for at in range(start, start + size * count, size)
                if struct.unpack_from("<I", data, at)[0] == kind)


def changed(at, form, change):
    """A fault: the word of struct `form` at `at(data)` changed by `change`."""
    def fault(data, image):
        where = at(data)
        struct.pack_into(form, data, where, change(struct.unpack_from(form, data, where)[0]))
    return fault


def lazy_binding(data, image):
    """A fault: DT_FLAGS without BIND_NOW (0x8), DT_FLAGS_1 without NOW (0x1)."""
    dynamic = program_header(data, 2)  # PT_DYNAMIC: its p_offset and p_filesz
    offset, size = struct.unpack_from("<Q", data, dynamic + 8)[0], struct.unpack_from("<Q", data, dynamic + 32)[0]
    for at in range(offset, offset + size, 16):
        tag, flags = struct.unpack_from("<qQ", data, at)
        struct.pack_into("<Q", data, at + 8, flags & ~{30: 0x8, 0x6FFFFFFB: 0x1}.get(tag, 0))


def renamed(new, old=None):
    """A fault: an undefined symbol, `old` or else the longest, renamed `new` in place."""
    def fault(data, image):
        name = old or max(set(image.undefined) - {"__stack_chk_fail"}, key=len)
        at = data.index(b"\0" + name.encode() + b"\0") + 1
        data[at:at + len(name)] = new.encode().ljust(len(name), b"\0")
    return fault


# Faults made in a copy of a library, each with the one rule it must then break.
ELF_FAULTS = [
    ("full RELRO", changed(lambda data: program_header(data, 0x6474E552), "<I", lambda kind: 0)),  # no GNU_RELRO
    ("full RELRO", lazy_binding),
    ("a stack that cannot be run", changed(lambda data: program_header(data, 0x6474E551) + 4, "<I",
                                           lambda flags: flags | 1)),  # PF_X on GNU_STACK
    ("calls to __stack_chk_fail", renamed("__stack_chk_fai1", "__stack_chk_fail")),
    ("no printf family", renamed("__vsnprintf_chk")),
]


@pytest.mark.skipif(sys.platform != "linux", reason="patches the ELF of a Linux build")
@pytest.mark.parametrize("rule, fault", ELF_FAULTS)
def test_a_fault_in_a_library_breaks_its_rule(rule, fault, tmp_path):
    data = bytearray(library("unsealer").read_bytes())
    fault(data, ELF.Elf(library("unsealer")))
    (tmp_path / "patched.so").write_bytes(data)
    assert broken_rules(ELF.Elf(tmp_path / "patched.so")) == [rule]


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
    image = ELF.Elf(library(name))
    # On aarch64 glibc keeps the stack protector's guard in the dynamic loader
    # (__stack_chk_guard), which the manylinux policies allow.
    allowed = {"EM_AARCH64": ["ld-linux-aarch64.so.1", "libc.so.6"]}.get(image.machine, ["libc.so.6"])
    assert image.needed == allowed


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
