"""tools/release/macho.py on real macOS builds: this interpreter's release's modules pass it, and
each fault below, patched into one of them, fails it with the problem that names the fault;
another release's module fails against this release's exports. The macos session runs it on the
wheels it has just built (KORVANE_MACOS_WHEELS); elsewhere it is skipped."""

import functools
import importlib.util
import os
import pathlib
import re
import struct
import sys
import zipfile

import pytest

import support

FOLDER = os.environ.get("KORVANE_MACOS_WHEELS")
if not FOLDER or not all(importlib.util.find_spec(name) for name in ("macholib", "ziglang")):
    pytest.skip("needs macholib, ziglang and KORVANE_MACOS_WHEELS, a folder of macOS wheels: "
                "the macos session runs it so", allow_module_level=True)

MACHO = support.tool("release/macho")
MINOR = sys.version_info[1]
LC_SEGMENT_64, LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x19, 0x24, 0x32


def wheels(arch, minor=None):
    """{minor: (wheel, the macOS its tag names)} of the folder's wheels for `arch`."""
    found = {}
    for path in sorted(pathlib.Path(FOLDER).glob(f"korvane-*-cp3*-macosx_*_{arch}.whl")):
        tag = re.search(r"-cp3(\d+)-cp3\d+-macosx_(\d+)_(\d+)_", path.name)
        found[int(tag.group(1))] = (path, f"{tag.group(2)}.{tag.group(3)}")
    return found


def module(arch, minor=MINOR):
    """(file name, bytes, macOS) of the unsealer module of the folder's wheel of 3.`minor`."""
    if minor not in wheels(arch):
        pytest.skip(f"{FOLDER} has no {arch} wheel of 3.{minor}")
    path, minimum = wheels(arch)[minor]
    name = f"unsealer.cpython-3{minor}-darwin.so"
    with zipfile.ZipFile(path) as archive:
        return name, archive.read(f"korvane/src/utils/{name}"), minimum


@functools.lru_cache(maxsize=None)
def libsystem(arch):
    return MACHO.libsystem_exports(MACHO.default_libsystem(), arch)


@functools.lru_cache(maxsize=None)
def exports():
    """What this interpreter's release exports, read from this interpreter."""
    return MACHO.python_exports(sys.executable, f"3.{MINOR}")


def problems(name, image, arch, minimum):
    return MACHO.problems_of_image(name, image, arch, minimum, exports(), libsystem)


def load_command(image, kind, segment=b""):
    """The offset of the first load command of `kind` (of the segment named so)."""
    (count,) = struct.unpack_from("<I", image, 16)
    at = 32  # mach_header_64
    for _ in range(count):
        found, size = struct.unpack_from("<II", image, at)
        if found == kind and image[at + 8:at + 24].rstrip(b"\0").startswith(segment):
            return at
        at += size
    raise LookupError(f"no load command {kind:#x}")


def put(image, at, fmt, value):
    image = bytearray(image)
    struct.pack_into(fmt, image, at, value)
    return bytes(image)


def renamed(image, name):
    """Every string `name` in the image (symbol table and binding information) with its last
    letter changed: the same length, so that nothing moves."""
    other = name[:-1] + (b"Q" if name[-1:] != b"Q" else b"R")
    return re.sub(rb"(?<=[\0_])" + re.escape(name[1:]) + rb"(?=\0)", other[1:], image), other.decode()


def python_name(image):
    """A name the module leaves to the interpreter (not its own PyInit_)."""
    return next(n for n in re.findall(rb"\0(_Py[A-Z][A-Za-z_]+)\0", image) if not n.startswith(b"_PyInit_"))


def version_command(image):
    """(offset of the recorded macOS version, its load command's name)."""
    try:
        return load_command(image, LC_BUILD_VERSION) + 12, "LC_BUILD_VERSION"
    except LookupError:
        return load_command(image, LC_VERSION_MIN_MACOSX) + 8, "LC_VERSION_MIN_MACOSX"


def other_arch(image, arch, minimum):
    return put(image, 4, "<I", MACHO.CPU["arm64"]), [f"CPU type {MACHO.CPU['arm64']:#x}, not {arch}"]


def a_dylib(image, arch, minimum):
    return put(image, 12, "<I", 6), ["file type 6, not a bundle"]


def writable_text(image, arch, minimum):
    at = load_command(image, LC_SEGMENT_64, b"__TEXT") + 60  # initprot
    return put(image, at, "<I", struct.unpack_from("<I", image, at)[0] | 2), \
        ["segment __TEXT is writable and executable"]


def later_macos(image, arch, minimum):
    at, command = version_command(image)
    major, minor = map(int, minimum.split("."))
    return put(image, at, "<I", major << 16 | (minor + 1) << 8), \
        [f"records macOS {major}.{minor + 1} ({command}), not its wheel's {minimum}"]


def other_library(image, arch, minimum):
    return image.replace(b"/usr/lib/libSystem.B.dylib", b"/usr/lib/libSystem.C.dylib"), \
        [f"loads ['/usr/lib/libSystem.C.dylib'], not {MACHO.LIBSYSTEM} alone"]


def other_export(image, arch, minimum):
    image, name = renamed(image, b"_PyInit_unsealer")
    return image, [f"its export trie holds ['{name}'], not ['_PyInit_unsealer']",
                   f"its symbol table defines ['{name}'], not ['_PyInit_unsealer']"]


def not_in_libsystem(image, arch, minimum):
    image, name = renamed(image, b"___stack_chk_fail")
    return image, [f"binds symbols nothing provides: {name} (not in libSystem for {arch})"]


def not_in_python(image, arch, minimum):
    image, name = renamed(image, python_name(image))
    return image, [f"binds symbols nothing provides: {name} (not exported by CPython 3.{MINOR})"]


def code_changed(image, arch, minimum):
    # The first byte of __text, the code, after the link signed it.
    header = image.index(b"__text".ljust(16, b"\0") + b"__TEXT".ljust(16, b"\0"))
    (at,) = struct.unpack_from("<I", image, header + 48)
    return put(image, at, "<B", image[at] ^ 0xFF), \
        [re.compile(r"1 of \d+ pages do not match their hashes \(first: page \d+\)")]


# x86_64's modules carry no signature, so each patch there is the one fault; arm64's signature
# covers every byte before it, which the code patch shows.
@pytest.mark.parametrize("arch, patch", [
    ("x86_64", None), ("arm64", None),
    ("x86_64", other_arch), ("x86_64", a_dylib), ("x86_64", writable_text),
    ("x86_64", later_macos), ("x86_64", other_library), ("x86_64", other_export),
    ("x86_64", not_in_libsystem), ("x86_64", not_in_python), ("arm64", code_changed),
], ids=lambda value: getattr(value, "__name__", value))
def test_a_patched_module_fails_with_its_fault(arch, patch):
    name, image, minimum = module(arch)
    expected = []
    if patch:
        image, expected = patch(image, arch, minimum)
    found = problems(name, image, arch, minimum)
    assert len(found) == len(expected), found
    for problem, wanted in zip(found, expected):
        assert wanted.fullmatch(problem) if isinstance(wanted, re.Pattern) else problem == wanted, found


def test_another_releases_module_fails_against_this_releases_exports():
    # A module holds to the exports of the release it was built for: the frame takes
    # different interpreter functions by release (frame/compat.hpp).
    others = sorted(wheels("arm64").keys() - {MINOR}, key=lambda minor: abs(minor - MINOR), reverse=True)
    if not others:
        pytest.skip(f"{FOLDER} has no arm64 wheel of another release than 3.{MINOR}")
    name, image, minimum = module("arm64", others[0])
    (problem,) = problems(name, image, "arm64", minimum)
    assert problem.startswith("binds symbols nothing provides: ")
    assert problem.endswith(f"(not exported by CPython 3.{others[0]})")
