"""tools/build/pyconfig.py, the one reader of an interpreter's pyconfig.h for the cross builds'
header makers and the aarch64 tools: Debian's multiarch stub flattened, the macros read, and the
names the public headers test."""

import pytest

import support

PYCONFIG = support.tool("build/pyconfig")

# Debian's stub, shortened to two of its architectures.
STUB = """\
#if defined(__linux__)
# if defined(__x86_64__) && defined(__LP64__)
#  include <x86_64-linux-gnu/python3.9/pyconfig.h>
# elif defined(__aarch64__) && defined(__AARCH64EL__)
#  include <aarch64-linux-gnu/python3.9/pyconfig.h>
# else
#   error unknown multiarch location for pyconfig.h
# endif
#endif
"""
X86 = "#define SIZEOF_LONG 8\n"
ARM = "#define SIZEOF_LONG 8 /* arm64 */\n"
IN_X86, IN_ARM = "x86_64-linux-gnu/python3.9/pyconfig.h", "aarch64-linux-gnu/python3.9/pyconfig.h"


def folder(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root / "python3.9"


@pytest.mark.parametrize("files, triple, expected", [
    ({"python3.9/pyconfig.h": X86}, None, X86),
    ({"python3.9/pyconfig.h": STUB, IN_X86: X86}, None, X86),
    # The arm64 root's folder holds its own architecture's alone.
    ({"python3.9/pyconfig.h": STUB, IN_ARM: ARM}, None, ARM),
    ({"python3.9/pyconfig.h": STUB, IN_X86: X86, IN_ARM: ARM}, "aarch64-linux-gnu", ARM),
    # Which of two, and an include that is not there, are not guessed: the stub itself would
    # read as a pyconfig.h that configures nothing.
    ({"python3.9/pyconfig.h": STUB, IN_X86: X86, IN_ARM: ARM}, None, "several of"),
    ({"python3.9/pyconfig.h": STUB}, None, "none of"),
    ({"python3.9/pyconfig.h": STUB, IN_ARM: ARM}, "x86_64-linux-gnu", "none of"),
], ids=["own", "stub", "stub, arm64's", "stub, by triple", "stub, two", "stub, missing",
        "stub, missing triple"])
def test_the_configure_made_pyconfig_behind_debians_stub(tmp_path, files, triple, expected):
    headers = folder(tmp_path, files)
    if expected.startswith("#define"):
        assert PYCONFIG.configured(headers, triple) == expected
        PYCONFIG.copy(headers, tmp_path / "copy", PYCONFIG.configured(headers, triple))
        assert (tmp_path / "copy" / "pyconfig.h").read_text() == expected
    else:
        with pytest.raises(FileNotFoundError, match=expected):
            PYCONFIG.configured(headers, triple)


def test_the_macros_defined_and_left_undefined():
    text = ("#define WITH_PYMALLOC 1\n#define HAVE_FORK\n/* #undef WORDS_BIGENDIAN */\n"
            "#define PY_FORMAT_SIZE_T \\\n    \"z\"\n/* a comment, #undef NOT_ONE */\n")
    assert PYCONFIG.macros(text) == {"WITH_PYMALLOC": "1", "HAVE_FORK": "",
                                     "WORDS_BIGENDIAN": None, "PY_FORMAT_SIZE_T": '"z"'}


@pytest.mark.parametrize("header, text, tested", [
    ("pyport.h", "#if defined(A) || \\\n    defined(B)\n#endif\n", {"A", "B"}),
    ("pyport.h", "#ifdef A\n#elif B > 1\n#endif\n#define C D\n", {"A", "B"}),
    ("cpython/object.h", "#  ifndef A\n#  endif\n", {"A"}),
    # What no extension's build reads.
    ("internal/pycore_x.h", "#ifdef A\n#endif\n", set()),
    ("pymacconfig.h", "#ifdef A\n#endif\n", set()),
], ids=["continued", "ifdef, elif", "nested folder", "internal", "pymacconfig.h"])
def test_the_names_the_public_headers_test(tmp_path, header, text, tested):
    headers = folder(tmp_path, {f"python3.9/{header}": text})
    assert PYCONFIG.tested(headers) - {"defined"} == tested
