"""The one PE checker (tools/release/pe.py): its rules per toolchain on python.org's own
MSVC-built modules, and the release check's refusal of a module importing what its
interpreter's DLL lacks."""

import functools
import re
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


@pytest.mark.parametrize("release", RELEASES)
def test_a_module_importing_what_its_dll_lacks_fails_the_release_check(release, tmp_path):
    minor = minor_of(release)
    data = member(release, "_queue.pyd")
    exports = PE.embeddable_exports(packages()[release])[minor]
    imported = PE.Image(data).imports[f"python3{minor}.dll"]
    assert imported <= exports
    # One imported name changed in place, to one the DLL does not export.
    real = sorted(imported)[0]
    fake = real[:-1] + ("Q" if real[-1] != "Q" else "R")
    assert fake not in exports
    patched = re.sub(rb"(?<![\w])" + real.encode() + rb"\0", fake.encode() + b"\0", data)
    (tmp_path / f"cp3{minor}.txt").write_text("\n".join(sorted(imported - {real} | {fake})))
    problems = PE.python_name_problems(PE.Image(patched), minor, exports, tmp_path)
    assert problems == [f"imports from python3{minor}.dll names it does not export: ['{fake}']; "
                        "Windows would refuse to load the module"]
    # Through the release check's own entry: one of its problems.
    problems = PE.problems_of_module(f"unsealer.cp3{minor}-win_amd64.pyd", patched, PE.MINGW, exports)
    assert any(f"names it does not export: ['{fake}']" in p for p in problems), problems


def test_a_name_missing_from_its_releases_list_names_how_to_add_it(tmp_path):
    data = member("3.12.4", "_queue.pyd")
    imported = PE.Image(data).imports["python312.dll"]
    (tmp_path / "cp312.txt").write_text("\n".join(sorted(imported)[1:]) + "\n")
    (problem,) = PE.python_name_problems(PE.Image(data), 12, None, tmp_path)
    assert f"does not list: ['{sorted(imported)[0]}']" in problem
    assert "--update-imports" in problem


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
