"""tools/build/windows_python.py: the Windows pyconfig.h and the import library of python3XY.dll
it makes from a Linux interpreter's headers, held to the headers and to python.org's DLLs."""

import functools
import pathlib
import re
import shutil
import sys
import sysconfig

import pytest

import support

WINDOWS_PYTHON = support.tool("build/windows_python")
PE = support.tool("release/pe")
EMBEDDABLE = support.tool("windows/embeddable")

# What the import library names that python.org's DLL of the release does not export, as
# measured: declared by the public headers, yet not in the Windows build (left declared after
# their code went, or only in the POSIX build). Harmless while no module links them, which the
# release check proves for ours; a change here, of the headers or of the tool, is reviewed.
NOT_IN_THE_DLL = {
    "3.8.1": ["PyBuffer_SizeFromFormat", "PyCmpWrapper_Type", "PyFrame_ExtendStack",
              "PyNullImporter_Type", "PySortWrapper_Type", "_PyAIterWrapper_Type",
              "_PyBytes_InsertThousandsGrouping", "_PyBytes_InsertThousandsGroupingLocale",
              "_PyFloat_Digits", "_PyFloat_DigitsInit", "_PyFloat_Repr", "_PyTime_FromTimeval",
              "_Py_InitializeFromArgs", "_Py_InitializeFromWideArgs"],
    "3.12.4": ["Py_FrozenMain", "_PyCodec_Forget"],
}
# Facts that differ by release, as each release's PC/pyconfig.h(.in) states them for x64.
BY_RELEASE = [
    ("PYD_PLATFORM_TAG", {8: None, 12: None, 13: '"win_amd64"', 15: '"win_amd64"'}),
    ("ALIGNOF_SIZE_T", {8: None, 11: None, 12: "8", 15: "8"}),
    ("HAVE_STDARG_PROTOTYPES", {8: "", 11: "", 12: None}),
    ("WITH_MIMALLOC", {12: None, 13: "1"}),
    ("Py_REMOTE_DEBUG", {13: None, 14: "1", 15: "1"}),
]


@functools.lru_cache(maxsize=None)
def packages():
    return EMBEDDABLE.at_hand()


def test_a_condition_on_continuation_lines_is_read_whole(tmp_path):
    # 3.8 to 3.10's pyport.h tests DOUBLE_IS_* on the second line of an #if.
    (tmp_path / "pyconfig.h").write_text("#define HAVE_MADE_UP_FACT 1\n")
    (tmp_path / "pyport.h").write_text(
        "#if defined(DOUBLE_IS_LITTLE_ENDIAN_IEEE754) || \\\n    defined(HAVE_MADE_UP_FACT)\n#endif\n")
    assert WINDOWS_PYTHON.undecided_facts(tmp_path, 8) == ["HAVE_MADE_UP_FACT"]


@pytest.mark.skipif(sys.platform != "linux", reason="the tool reads a Linux interpreter's headers")
def test_every_fact_this_interpreters_headers_test_is_decided():
    headers = pathlib.Path(sysconfig.get_paths()["include"])
    if not (headers / "Python.h").exists():
        pytest.skip(f"this interpreter has no headers at {headers}")
    assert WINDOWS_PYTHON.undecided_facts(headers, sys.version_info[1]) == []


@pytest.mark.parametrize("name, by_minor", BY_RELEASE, ids=[name for name, _ in BY_RELEASE])
def test_the_facts_that_differ_by_release(name, by_minor):
    # None: not defined, whether stated undefined or not stated at all.
    for minor, value in by_minor.items():
        defined = dict((re.match(r"#define (\w+) ?(.*)", line).groups()
                        for line in WINDOWS_PYTHON.render_pyconfig(minor).splitlines()
                        if line.startswith("#define ")))
        assert defined.get(name) == value, (minor, name)


@pytest.mark.parametrize("release", sorted(NOT_IN_THE_DLL))
def test_the_import_library_names_only_what_the_dll_exports_less_the_known(release, tmp_path):
    minor = int(release.split(".")[1])
    if release not in packages():
        pytest.skip(f"python.org's embeddable CPython {release} is not at hand "
                    f"(../shared/windows, or the folder KORVANE_WINDOWS_PYTHONS names)")
    if sys.version_info[:2] != (3, minor):
        pytest.skip(f"needs 3.{minor}'s headers: run on 3.{minor}")
    compiler = shutil.which(f"{WINDOWS_PYTHON.TRIPLET}-g++")
    if compiler is None:
        pytest.skip(f"needs MinGW-w64's {WINDOWS_PYTHON.TRIPLET}-g++ (the Debian root has it)")
    headers = pathlib.Path(sysconfig.get_paths()["include"])
    WINDOWS_PYTHON.stage_headers(headers, tmp_path / "include", minor)
    declared = WINDOWS_PYTHON.imported_declarations(tmp_path / "include", compiler)
    exported = PE.embeddable_exports(packages()[release])[minor]
    assert sorted(set(declared) - exported) == sorted(NOT_IN_THE_DLL[release])
    # And most of what the DLL exports is declared: the reading of the headers finds them.
    assert len(set(declared) & exported) > 1000

