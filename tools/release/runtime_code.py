"""What the linker put into our libraries besides our own objects, read from the link maps the
build writes (generated/<target>/link.map, GNU ld's -Map), and held to RUNTIME-LICENSES.md:

    python3 tools/release/runtime_code.py BUILD_DIR...

Prints each library's runtime inputs: the objects and the archive members the linker took in.
Fails on a map it cannot read (not GNU ld's, or one that loads no input at all), on an input
from a file of no known origin (ORIGIN), and on one that RUNTIME-LICENSES.md does not list: a
new compiler or flag that links more must bring its licence along.

RUNTIME-LICENSES.md lists them in its table, in backquotes: an object (`crtbegin.o`), or an
archive (`libgcc.a`) followed in the same row by the members taken from it (`_ctors.o`). Import
stubs, which only name a function of a DLL, are counted, not listed: an archive the table names
may give any number of them.
"""

import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import checked  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
LICENCES = ROOT / "RUNTIME-LICENSES.md"

# The files the compilers' runtimes link from, by the project each comes from.
ORIGIN = {
    "crtbegin.o": "GCC",
    "crtend.o": "GCC",
    "crtbeginS.o": "GCC",
    "crtendS.o": "GCC",
    "libgcc.a": "GCC",
    "libgcc_eh.a": "GCC",
    "libstdc++.a": "GCC",
    "libsupc++.a": "GCC",
    "crti.o": "GNU C Library",
    "crtn.o": "GNU C Library",
    "libc_nonshared.a": "GNU C Library",
    "dllcrt2.o": "MinGW-w64",
    "libmingw32.a": "MinGW-w64",
    "libmingwex.a": "MinGW-w64",
    "libmsvcrt.a": "MinGW-w64",
    "libkernel32.a": "MinGW-w64",
    "libwinpthread.a": "MinGW-w64",
    "libpthread.a": "MinGW-w64",
}
# Ours: the build's objects, and the import library tools/build/windows_python.py makes.
OURS = re.compile(r"^CMakeFiles/|(^|/)libpython3\d+\.dll\.a$")
MEMBER = re.compile(r"^(\S+\.a)\((\S+)\)")
LOAD = re.compile(r"^LOAD (\S+)$")
# dlltool's members of an import library: its head, tail and one stub a function.
IMPORT_STUB = re.compile(r"^(?!lib64_)lib\S*(h|t|s\d{5})\.o$")
# What every GNU ld map holds, and no other linker's.
GNU_LD_MAP = "Linker script and memory map"


class Unreadable(Exception):
    """A link map this tool cannot read."""


def runtime_inputs(text):
    """{file name: sorted members (empty for an object)} of a GNU ld map, less our own. Raises
    Unreadable for any other map, and for one that loads nothing."""
    if GNU_LD_MAP not in text:
        raise Unreadable("not a GNU ld map")
    found = {}
    in_members = False
    loaded = 0
    for line in text.splitlines():
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if in_members:
            member = MEMBER.match(line)
            if member and not OURS.search(member.group(1)):
                found.setdefault(pathlib.PurePosixPath(member.group(1)).name, set()).add(member.group(2))
            elif line and not line[0].isspace() and not member:
                in_members = False
        load = LOAD.match(line)
        if load:
            loaded += 1
            if re.search(r"\.o(bj)?$", load.group(1)) and not OURS.search(load.group(1)):
                found.setdefault(pathlib.PurePosixPath(load.group(1)).name, set())
    if not loaded:
        raise Unreadable("it loads no input at all")
    return {name: sorted(members) for name, members in sorted(found.items())}


def listed(licences):
    """(objects, {archive: members}) that the table of RUNTIME-LICENSES.md lists."""
    objects, archives = set(), {}
    for row in licences.splitlines():
        if not row.startswith("|"):
            continue
        archive = None
        for name in re.findall(r"`([^`]+)`", row):
            if name.endswith(".a"):
                archive = name
                archives.setdefault(name, set())
            elif name.endswith((".o", ".obj")):
                (archives[archive] if archive else objects).add(name)
    return objects, archives


def problems_of(inputs, licences):
    objects, archives = listed(licences)
    found = []
    for name, members in inputs.items():
        if name not in ORIGIN:
            found.append(f"{name}: of no known origin; add it to ORIGIN and RUNTIME-LICENSES.md")
        elif not members and name not in objects:
            found.append(f"{name} ({ORIGIN[name]}) is not listed in RUNTIME-LICENSES.md")
        elif members and name not in archives:
            found.append(f"{name} ({ORIGIN[name]}) is not listed in RUNTIME-LICENSES.md")
        else:
            unlisted = [m for m in members if not IMPORT_STUB.search(m) and m not in archives[name]]
            if unlisted:
                found.append(f"{name} ({ORIGIN[name]}): members not listed in RUNTIME-LICENSES.md: "
                             f"{', '.join(unlisted)}")
    return found


def described(name, members):
    code = [m for m in members if not IMPORT_STUB.search(m)]
    stubs = len(members) - len(code)
    parts = code + ([f"{stubs} import stubs"] if stubs else [])
    return f"{name}({', '.join(parts)})" if parts else name


def main(folders):
    if not folders:
        raise SystemExit(__doc__.split("\n\n")[1])
    licences = LICENCES.read_text(encoding="utf-8")
    maps = sorted(m for folder in map(pathlib.Path, folders) for m in folder.rglob("link.map"))
    if not maps:
        raise SystemExit(f"runtime_code: no link.map under {folders}")
    failed = 0
    for path in maps:
        # builds/3.12-windows/generated/unsealer/link.map: 3.12-windows unsealer
        label = f"{path.parents[2].name} {path.parent.name}"
        try:
            inputs = runtime_inputs(path.read_text(errors="replace"))
        except Unreadable as error:
            failed += checked.report(label, [f"{path} cannot be read: {error}"])
            continue
        failed += checked.report(
            f"{label}: " + ", ".join(described(name, members) for name, members in inputs.items()),
            problems_of(inputs, licences))
    if failed:
        raise SystemExit(f"runtime_code: {failed} of {len(maps)} libraries link runtime code not accounted for")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
