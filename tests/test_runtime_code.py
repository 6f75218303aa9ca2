"""tools/release/runtime_code.py: every object and archive member a link took in is listed in
RUNTIME-LICENSES.md, and a map it cannot read fails."""

import pytest

import support

RUNTIME_CODE = support.tool("release/runtime_code")
LICENCES = (support.REPO / "RUNTIME-LICENSES.md").read_text(encoding="utf-8")

# A GNU ld map of a MinGW-w64 link, cut to what the tool reads.
MAP = """\
Archive member included to satisfy reference by file (symbol)

windows-python/libpython312.dll.a(_tmp_build_libpython312_dll_a_s01463.o)
                              CMakeFiles/sealedset.dir/frame/code.cpp.obj (__imp__Py_NoneStruct)
/usr/lib/gcc/x86_64-w64-mingw32ucrt/16/libgcc.a(_chkstk_ms.o)
                              /usr/x86_64-w64-mingw32ucrt/lib/libmingw32.a(lib64_libmingw32_a-pseudo-reloc.o) (___chkstk_ms)
/usr/lib/gcc/x86_64-w64-mingw32ucrt/16/libgcc.a(MEMBER)
                              CMakeFiles/sealedset.dir/frame/call.cpp.obj (__divti3)
/usr/x86_64-w64-mingw32ucrt/lib/libkernel32.a(libkernel32s00123.o)
                              CMakeFiles/sealedset.dir/frame/mingw_stack_guard.cpp.obj (GetTickCount64)

Memory Configuration

Linker script and memory map

LOAD /usr/x86_64-w64-mingw32ucrt/lib/dllcrt2.o
LOAD /usr/lib/gcc/x86_64-w64-mingw32ucrt/16/crtbegin.o
LOAD CMakeFiles/sealedset.dir/frame/code.cpp.obj
LOAD /usr/lib/gcc/x86_64-w64-mingw32ucrt/16/libgcc.a
"""


def test_listed_inputs_pass_and_an_unlisted_member_of_a_listed_archive_fails():
    listed = RUNTIME_CODE.runtime_inputs(MAP.replace("MEMBER", "_ctors.o"))
    assert listed == {"crtbegin.o": [], "dllcrt2.o": [], "libgcc.a": ["_chkstk_ms.o", "_ctors.o"],
                      "libkernel32.a": ["libkernel32s00123.o"]}
    assert RUNTIME_CODE.problems_of(listed, LICENCES) == []
    unlisted = RUNTIME_CODE.runtime_inputs(MAP.replace("MEMBER", "_divdi3.o"))
    assert RUNTIME_CODE.problems_of(unlisted, LICENCES) == [
        "libgcc.a (GCC): members not listed in RUNTIME-LICENSES.md: _divdi3.o"]


@pytest.mark.parametrize("text, reason", [
    ("", "not a GNU ld map"),
    # lld's -Map: another layout, whose inputs this tool would not see.
    ("             VMA              LMA     Size Align Out     In      Symbol\n", "not a GNU ld map"),
    (MAP.split("LOAD", 1)[0], "it loads no input at all"),
])
def test_a_map_it_cannot_read_fails(text, reason):
    with pytest.raises(RUNTIME_CODE.Unreadable, match=reason):
        RUNTIME_CODE.runtime_inputs(text)


def test_the_command_fails_on_an_unreadable_map(tmp_path, capsys):
    (tmp_path / "3.12-windows" / "generated" / "sealedset").mkdir(parents=True)
    (tmp_path / "3.12-windows" / "generated" / "sealedset" / "link.map").write_text("")
    with pytest.raises(SystemExit, match="1 of 1 libraries"):
        RUNTIME_CODE.main([str(tmp_path)])
    assert "FAIL 3.12-windows sealedset" in capsys.readouterr().out
