"""What the tools read of an interpreter's pyconfig.h: the configure-made file behind Debian's
multiarch stub, the macros it defines or leaves undefined, and those its public headers test.

Runs during the build on the building interpreter, 3.8 among them: standard library only.
"""

import re
import shutil

# Debian's stub includes <TRIPLE/pythonX.Y/pyconfig.h> for each architecture it knows.
STUB_INCLUDE = re.compile(r"^\s*#\s*include\s*<(([^/>]+)/[^>]*/pyconfig\.h)>", re.M)
DEFINE = re.compile(r"^\s*#\s*define\s+(\w+)(?:\s+(.*?))?\s*$")
UNDEF = re.compile(r"^\s*/\*\s*#\s*undef\s+(\w+)\s*\*/\s*$")
CONDITION = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b(.*)$")


def read(path):
    return path.read_text(encoding="utf-8", errors="surrogateescape")


def lines(text):
    """The lines of a C source with continuation lines joined, as the preprocessor reads them
    (3.8 to 3.10's pyport.h tests DOUBLE_IS_* on the second line of an #if)."""
    return re.sub(r"\\\r?\n", " ", text).splitlines()


def configured(headers, triple=None):
    """The text of the configure-made pyconfig.h of the include folder `headers`: its own, or
    where that is Debian's multiarch stub, the one it includes for `triple` ("x86_64-linux-gnu";
    default: the one architecture whose file is there)."""
    stub = read(headers / "pyconfig.h")
    included = STUB_INCLUDE.findall(stub)
    if not included:
        return stub
    candidates = [headers.parent / path for path, arch in included if triple in (None, arch)]
    present = [path for path in candidates if path.exists()]
    if len(present) != 1:
        raise FileNotFoundError(
            f"{headers / 'pyconfig.h'} includes the pyconfig.h of each architecture, and "
            f"{'none' if not present else 'several'} of {[str(p) for p in candidates]} "
            f"{'is' if not present else 'are'} there")
    return read(present[0])


def copy(headers, out, text):
    """The include folder `headers` copied to `out` (links followed), with `text` as its
    pyconfig.h."""
    shutil.copytree(headers, out, ignore=shutil.ignore_patterns("pyconfig.h"))
    (out / "pyconfig.h").write_text(text, encoding="utf-8", errors="surrogateescape")


def macros(text):
    """{macro: its value, or None where configure left it undefined} of a pyconfig.h."""
    found = {}
    for line in lines(text):
        match = DEFINE.match(line) or UNDEF.match(line)
        if match:
            # A define without a value is defined all the same ("").
            found[match.group(1)] = (match.group(2) or "") if match.re is DEFINE else None
    return found


def tested(headers):
    """The names the public headers in `headers` test in their conditions (not internal/, whose
    headers no extension includes, nor pyconfig.h and pymacconfig.h themselves)."""
    names = set()
    for header in headers.rglob("*.h"):
        relative = header.relative_to(headers)
        if relative.parts[0] == "internal" or header.name in ("pyconfig.h", "pymacconfig.h"):
            continue
        for line in lines(read(header)):
            condition = CONDITION.match(line)
            if condition:
                names.update(re.findall(r"\b[A-Za-z_]\w*\b", condition.group(1)))
    return names


def tested_facts(headers):
    """The configure facts, defined or left undefined in the configure-made pyconfig.h, that
    the public headers in `headers` test."""
    return set(macros(configured(headers))) & tested(headers)
