"""The one PE checker (tools/release/pe.py): its rules per toolchain on python.org's own
MSVC-built modules, and the release check's refusal of a module importing what its
interpreter's DLL lacks."""

import functools
import re
import struct
import zipfile

import pytest

import support

PE = support.tool("release/pe")
EMBEDDABLE = support.tool("windows/embeddable")
RELEASES = ["3.8.1", "3.12.4"]


@functools.lru_cache(maxsize=None)
def packages():
    return EMBEDDABLE.at_hand()


def member(release, name):
    """A file of python.org's embeddable CPython `release`, or a skip where it is not at hand."""
    if release not in packages():
        pytest.skip(f"python.org's embeddable CPython {release} is not at hand "
                    f"(../shared/windows, or the folder KORVANE_WINDOWS_PYTHONS names)")
    with zipfile.ZipFile(packages()[release]) as archive:
        (path,) = [n for n in archive.namelist() if n.rsplit("/", 1)[-1] == name]
        return archive.read(path)


def minor_of(release):
    return int(release.split(".")[1])


@pytest.mark.parametrize("release", RELEASES)
@pytest.mark.parametrize("name, rules, beyond", [
    # vcruntime140.dll is MSVC's and allowed to it alone; ws2_32.dll to neither.
    ("_queue.pyd", PE.MSVC, []),
    ("_queue.pyd", PE.MINGW, ["vcruntime140.dll"]),
    ("select.pyd", PE.MSVC, ["ws2_32.dll"]),
])
def test_the_dlls_each_toolchain_may_import(release, name, rules, beyond):
    image = PE.Image(member(release, name), name)
    problems = PE.dll_problems(image, minor_of(release), rules)
    if not beyond:
        assert problems == []
    else:
        (problem,) = problems
        assert problem.endswith(f"({rules}): {beyond}")


@pytest.mark.parametrize("release", RELEASES)
def test_an_msvc_module_is_known_by_its_image_and_held_to_msvcs_rules(release):
    image = PE.Image(member(release, "_queue.pyd"), "_queue.pyd")
    assert PE.toolchain(image) == PE.MSVC
    assert PE.export_problems(image, "_queue") == []
    assert PE.dll_problems(image, minor_of(release)) == []
    assert PE.opener_problems(image) == []
    # The DLL bits, and the /GS cookie that its prologues check.
    assert PE.hardening_problems(image) == []
    assert PE.stack_checks(image) >= 1


def renamed(old, new):
    """A fault: the NUL-terminated name `old` (given the names below) replaced in place by `new`,
    no longer than it, once."""
    def fault(data, names):
        before, after = old.format(**names).encode(), new.format(**names).encode()
        assert len(after) <= len(before)
        data, count = re.subn(rb"(?<![\w.-])" + re.escape(before) + rb"\0",
                              lambda _: after.ljust(len(before), b"\0") + b"\0", data, count=1, flags=re.I)
        assert count == 1, before
        return data
    return fault


def header_word(offset, change):
    """A fault: the 16-bit word at `offset` from the PE signature changed by `change`."""
    def fault(data, names):
        at = struct.unpack_from("<I", data, 0x3C)[0] + offset
        return data[:at] + struct.pack("<H", change(struct.unpack_from("<H", data, at)[0])) + data[at + 2:]
    return fault


def without_cookie_checks(data, names):
    # xor rax, rsp after each load of the /GS cookie made xor rax, rax.
    return re.sub(rb"(\x48\x8b\x05.{4}\x48\x33)\xc4", lambda found: found.group(1) + b"\xc0", data, flags=re.S)


# Faults made in a module python.org built, each with what the release check must then say of it
# besides what it says of the module as built. {real}: a name the module imports from
# python3XY.dll; {fake}: that name changed to one the DLL does not export; {other}: one the DLL
# exports that the module does not import; {kernel32}: a name it imports from KERNEL32.
FAULTS = [
    ("a name its DLL does not export", renamed("{real}", "{fake}"),
     [r"names that windows_imports/cp3\d+\.txt does not list: \['{fake}'\]\..* --update-imports",
      r"names it does not export: \['{fake}'\]; Windows would refuse to load the module"]),
    ("a name its release's list lacks", renamed("{real}", "{other}"),
     [r"names that windows_imports/cp3\d+\.txt does not list: \['{other}'\]"]),
    ("a function that opens a file", renamed("{kernel32}", "CreateFileW"),
     [r"imports functions that open or change files: \['CreateFileW'\]"]),
    ("a second C runtime", renamed("KERNEL32.dll", "msvcrt.dll"), [r"links msvcrt\.dll"]),
    # The optional header's DLL characteristics less NX_COMPAT; the file header's machine.
    ("data that can be run", header_word(24 + 70, lambda bits: bits & ~0x0100),
     [r"without IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]),
    ("another machine", header_word(4, lambda machine: 0x14C), [r"machine 0x14c: not x64"]),
    ("no stack guard checked", without_cookie_checks, [r"no function checks a stack guard \(MSVC"]),
    ("no PE image", lambda data, names: data[:0x3C], [r"unreadable: .* is not a PE image"]),
]


@pytest.mark.parametrize("release", RELEASES)
@pytest.mark.parametrize("fault, expected", [row[1:] for row in FAULTS], ids=[row[0] for row in FAULTS])
def test_a_fault_in_a_module_fails_the_release_check(release, fault, expected, tmp_path):
    minor = minor_of(release)
    data = member(release, "_queue.pyd")
    exports = PE.embeddable_exports(packages()[release])[minor]
    image = PE.Image(data)
    imported = image.imports[f"python3{minor}.dll"]
    real = sorted(imported)[0]
    names = {"real": real, "fake": real[:-1] + ("Q" if real[-1] != "Q" else "R"),
             "other": min(n for n in exports - imported if len(n) <= len(real)),
             "kernel32": max(image.imports["kernel32.dll"], key=len)}
    assert names["fake"] not in exports
    # Reviewed: exactly what the module imports, so that only the fault shows.
    (tmp_path / f"cp3{minor}.txt").write_text("\n".join(sorted(imported)))

    def problems(image):
        return PE.problems_of_module(f"unsealer.cp3{minor}-win_amd64.pyd", image, None, exports, tmp_path)

    added = sorted(set(problems(fault(data, names))) - set(problems(data)))
    assert len(added) == len(expected), added
    for pattern in expected:
        assert any(re.search(pattern.format(**names), problem) for problem in added), (pattern, added)


@pytest.mark.parametrize("release", RELEASES)
def test_each_reviewed_name_is_exported_by_the_real_dll(release):
    minor = minor_of(release)
    member(release, f"python3{minor}.dll")
    exports = PE.embeddable_exports(packages()[release])[minor]
    listed = PE.reviewed_imports(minor)
    assert listed, f"no list of names for 3.{minor} in {PE.IMPORT_LISTS}"
    assert sorted(listed - exports) == []


def test_every_supported_release_has_its_reviewed_list():
    for version in support.SUPPORTED:
        path = PE.IMPORT_LISTS / f"cp{version.replace('.', '')}.txt"
        lines = path.read_text(encoding="utf-8").splitlines()
        assert lines == sorted(set(lines)) and all(lines), path
