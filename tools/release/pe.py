"""Windows x64 builds of the modules, read from their PE images by pefile and held to the rules
of the toolchain that made them: by check_windows.py for the release files, and by the library
tests for the modules the suite runs on under Windows. pefile is pure Python, so the tests import
it on python.org's embeddable CPython too (the `test` extra).

    python tools/release/pe.py MODULE.pyd...     # each module's problems, as the tests see them

The toolchain is read from the image: Microsoft's linker writes a "Rich" header of its tool
versions between the DOS stub and the PE header, and GNU ld (MinGW-w64) writes none. The
release files must be MinGW-w64's (check_windows.py says so); the hosted workflow's MSVC wheels
are held to MSVC's rules.
"""

import pathlib
import re
import struct
import sys
import zipfile

import pefile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from platforms import WINDOWS_X86_64, python_dll  # noqa: E402

# What each release's modules import from its python3XY.dll, reviewed: cp3XY.txt, one a line.
IMPORT_LISTS = HERE / "windows_imports"

MINGW, MSVC = "MinGW-w64", "MSVC"

# The Universal CRT, which python.org's CPython links: its DLL and its API sets.
C_RUNTIME = re.compile(r"^(ucrtbase|api-ms-win-crt-[a-z0-9-]+-l\d+-\d+-\d+)\.dll$")
# The DLLs a module may import besides python3XY.dll and the Universal CRT. MinGW-w64 links its
# compiler's runtime in (-static), so only the system's KERNEL32 remains. MSVC's start-up code
# and memset/memcpy come from vcruntime140.dll, which every python.org CPython ships beside
# python.exe. Not vcruntime140_1.dll: it holds only __CxxFrameHandler4, which code compiled
# with C++ exceptions needs; python.org's 3.8.0 to 3.8.2 do not ship it, so a module needing it
# fails to load there unless the Visual C++ redistributable is installed. Never msvcrt.dll: a
# second C runtime beside the interpreter's.
OTHER_DLLS = {
    MINGW: {"kernel32.dll"},
    MSVC: {"kernel32.dll", "vcruntime140.dll"},
}
# Those of the C runtimes and KERNEL32 that open, create, rename or delete a file. Not fwrite or
# vfprintf: MinGW-w64's start-up code reports its own failures on stderr with them, and with
# nothing to open a file they write nowhere else.
FILE_OPENERS = {
    "fopen", "_wfopen", "fopen_s", "_wfopen_s", "_fsopen", "_wfsopen", "freopen", "_wfreopen",
    "_open", "_wopen", "_sopen", "_wsopen", "_sopen_s", "_wsopen_s", "_creat", "_wcreat",
    "tmpfile", "tmpfile_s", "_mktemp", "_wmktemp", "rename", "_wrename", "remove", "_wremove",
    "_unlink", "_wunlink", "CreateFileA", "CreateFileW", "CreateFile2", "OpenFile",
    "DeleteFileA", "DeleteFileW", "MoveFileA", "MoveFileW", "MoveFileExA", "MoveFileExW",
    "CopyFileA", "CopyFileW", "ReplaceFileA", "ReplaceFileW", "WriteFile", "WriteFileEx",
}
# The DLL characteristics: address-space randomisation, 64-bit, and data that cannot be run.
HARDENING = ["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA",
             "IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
# The frame's own stack-protector failure handler in MinGW-w64 builds (frame/mingw_stack_guard.cpp):
# mov ecx, FAST_FAIL_STACK_COOKIE_CHECK_FAILURE; int 0x29.
MINGW_GUARD_FAILURE = bytes.fromhex("b902000000cd29")
# The data directories the rules read; pefile leaves the others unparsed (fast_load).
DIRECTORIES = [pefile.DIRECTORY_ENTRY[f"IMAGE_DIRECTORY_ENTRY_{name}"]
               for name in ("EXPORT", "IMPORT", "DELAY_IMPORT", "LOAD_CONFIG")]


class Image:
    """What a PE image says of how it was linked: machine, characteristics, whether Microsoft's
    linker made it, exports, imports by DLL (lower-cased, delay-loaded ones too), the load
    configuration's /GS cookie, and its code."""

    def __init__(self, data, name="image"):
        self.name = name
        try:
            image = pefile.PE(data=bytes(data), fast_load=True)
        except pefile.PEFormatError as error:
            raise ValueError(f"{name} is not a PE image: {error.value}")
        header = image.OPTIONAL_HEADER
        if header.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
            raise ValueError(f"{name} is not a PE32+ image (magic {header.Magic:#x})")
        image.parse_data_directories(directories=DIRECTORIES)
        rich = image.parse_rich_header()
        # Microsoft's linker's: a block that opens with "DanS" under the key its "Rich" closes with.
        self.rich = bool(rich) and rich["clear_data"][:4] == b"DanS"
        self.machine = image.FILE_HEADER.Machine
        self.file_characteristics = image.FILE_HEADER.Characteristics
        self.characteristics = header.DllCharacteristics

        export = getattr(image, "DIRECTORY_ENTRY_EXPORT", None)
        symbols = export.symbols if export else []
        self.exports = [symbol.name.decode() for symbol in symbols if symbol.name]
        self.ordinal_exports = len(symbols) - len(self.exports)
        self.imports = {}
        for entry in [*getattr(image, "DIRECTORY_ENTRY_IMPORT", []),
                      *getattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]:
            self.imports.setdefault(entry.dll.decode().lower(), set()).update(
                # pefile names some system DLLs' ordinals itself: an ordinal stays one here.
                f"#{function.ordinal}" if function.import_by_ordinal else function.name.decode()
                for function in entry.imports)
        config = getattr(image, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
        # A virtual address; the field is missing from a load configuration too short to hold it.
        cookie = getattr(config.struct, "SecurityCookie", 0) if config else 0
        self.security_cookie = cookie - header.ImageBase if cookie else None
        # (relative address, bytes) of each executable section.
        self.code = [(section.VirtualAddress, section.get_data()) for section in image.sections
                     if section.Characteristics & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]]


def read(path):
    return Image(pathlib.Path(path).read_bytes(), pathlib.Path(path).name)


def toolchain(image):
    return MSVC if image.rich else MINGW


def _calls_to(image, target):
    """How many `call rel32` instructions go to `target`."""
    count = 0
    for start, code in image.code:
        at = code.find(b"\xe8")
        while 0 <= at <= len(code) - 5:
            if start + at + 5 + struct.unpack_from("<i", code, at + 1)[0] == target:
                count += 1
            at = code.find(b"\xe8", at + 1)
    return count


def stack_checks(image):
    """How many places check the stack protector's guard, as the image shows it.

    MinGW-w64 (GCC's -fstack-protector-strong): calls to the frame's failure handler, which
    the linker's --gc-sections keeps only while a protected function calls it. MSVC (/GS):
    prologues that load the load configuration's cookie and mix in the stack pointer
    (mov rax, [rip+cookie]; xor rax, rsp)."""
    if toolchain(image) == MINGW:
        for start, code in image.code:
            at = code.find(MINGW_GUARD_FAILURE)
            if at >= 0:
                return _calls_to(image, start + at)
        return 0
    if image.security_cookie is None:
        return 0
    count = 0
    for start, code in image.code:
        for found in re.finditer(rb"\x48\x8b\x05(.{4})\x48\x33\xc4", code, re.S):
            if start + found.start() + 7 + struct.unpack("<i", found.group(1))[0] == image.security_cookie:
                count += 1
    return count


def export_problems(image, module):
    exports = image.exports + ["(by ordinal only)"] * image.ordinal_exports
    return [] if exports == [f"PyInit_{module}"] else [f"exports {exports}, not PyInit_{module} alone"]


def dll_problems(image, minor, chain=None):
    """DLLs beyond what the toolchain's rules allow: python3XY.dll of the module's release,
    the Universal CRT, and the toolchain's OTHER_DLLS."""
    chain = chain or toolchain(image)
    python = python_dll(f"3.{minor}")
    found = []
    if python not in image.imports:
        found.append(f"does not import {python}: {sorted(image.imports)}")
    if "msvcrt.dll" in image.imports:
        found.append("links msvcrt.dll: a second C runtime beside the interpreter's Universal CRT")
    others = sorted(d for d in image.imports if d not in OTHER_DLLS[chain] | {python, "msvcrt.dll"}
                    and not C_RUNTIME.match(d))
    if others:
        found.append(f"needs DLLs beyond {python}, the Universal CRT and "
                     f"{', '.join(sorted(OTHER_DLLS[chain]))} ({chain}): {others}")
    return found


def opener_problems(image):
    openers = sorted(set().union(*image.imports.values()) & FILE_OPENERS) if image.imports else []
    return [f"imports functions that open or change files: {openers}"] if openers else []


def hardening_problems(image):
    found = [f"without {flag}" for flag in HARDENING
             if not image.characteristics & pefile.DLL_CHARACTERISTICS[flag]]
    if not stack_checks(image):
        found.append(f"no function checks a stack guard ({toolchain(image)}: "
                     + ("no call to the frame's __stack_chk_fail" if toolchain(image) == MINGW
                        else "no /GS cookie check") + ")")
    return found


def reviewed_imports(minor, folder=IMPORT_LISTS):
    """The names the modules of 3.minor may import from python3XY.dll, as reviewed."""
    path = folder / f"cp3{minor}.txt"
    if not path.is_file():
        return set()
    return {line.strip() for line in path.read_text(encoding="utf-8").splitlines()
            if line.strip() and not line.startswith("#")}


def python_name_problems(image, minor, dll_exports=None, folder=IMPORT_LISTS):
    """Names imported from python3XY.dll that its release's reviewed list in `folder` lacks (no
    folder: not checked), and, where the real DLL's exports are at hand, names it does not export
    (the module would not load)."""
    python = python_dll(f"3.{minor}")
    names = image.imports.get(python, set())
    found = []
    by_ordinal = sorted(n for n in names if n.startswith("#"))
    if by_ordinal:
        found.append(f"imports from {python} by ordinal: {by_ordinal}")
    unlisted = sorted(set(names) - reviewed_imports(minor, folder) - set(by_ordinal)) if folder else []
    if unlisted:
        found.append(
            f"imports from {python} names that windows_imports/cp3{minor}.txt does not list: "
            f"{unlisted}. Check that CPython 3.{minor}'s {python} exports each (its public headers "
            f"declare it with PyAPI_FUNC or PyAPI_DATA outside Include/internal, for the Windows "
            f"build too), then add them: python3 tools/release/check_windows.py --update-imports "
            f"dist/*-win_amd64.whl, and review the diff")
    if dll_exports is not None:
        missing = sorted(set(names) - set(dll_exports) - set(by_ordinal))
        if missing:
            found.append(f"imports from {python} names it does not export: {missing}; "
                         f"Windows would refuse to load the module")
    return found


def problems_of_module(file_name, data, chain=None, dll_exports=None, folder=IMPORT_LISTS):
    """Everything the rules say of the module `file_name` (sealedset.cp312-win_amd64.pyd) whose
    image is `data`. `chain`: the toolchain it must have been built with (default: the one its
    image shows); `dll_exports`: the names its release's real python3XY.dll exports, if at hand;
    `folder`: the reviewed lists of names from python3XY.dll (see python_name_problems)."""
    name = WINDOWS_X86_64.module_of(file_name)
    if not name:
        return [f"not a module of ours by Windows' naming: {file_name}"]
    module, minor = name[0], int(name[1].split(".")[1])
    try:
        image = Image(data, file_name)
    except ValueError as error:
        return [f"unreadable: {error}"]
    found = []
    if chain and toolchain(image) != chain:
        found.append(f"built with {toolchain(image)}, not {chain}")
    if image.machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        found.append(f"machine {image.machine:#x}: not x64")
    if not image.file_characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
        found.append("not a DLL")
    return (found + export_problems(image, module) + dll_problems(image, minor, chain)
            + opener_problems(image) + hardening_problems(image)
            + python_name_problems(image, minor, dll_exports, folder))


def dll_exports(data):
    return set(Image(data).exports)


def embeddable_exports(zip_path):
    """{minor: exported names} of the python3XY.dll in a python.org embeddable package."""
    found = {}
    with zipfile.ZipFile(zip_path) as archive:
        for member in archive.namelist():
            dll = re.search(r"(?:^|/)python3(\d+)\.dll$", member)
            if dll:
                found[int(dll.group(1))] = dll_exports(archive.read(member))
    return found


def main(paths):
    if not paths:
        raise SystemExit(__doc__.split("\n\n")[1])
    failed = 0
    for path in map(pathlib.Path, paths):
        problems = problems_of_module(path.name, path.read_bytes())
        image = read(path)
        print(f"{'FAIL' if problems else 'ok  '} {path.name} ({toolchain(image)}, "
              f"{stack_checks(image)} stack checks)")
        for problem in problems:
            print(f"     {problem}")
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
