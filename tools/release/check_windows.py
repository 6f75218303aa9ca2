"""Checks Windows x64 builds of the modules as the library tests check the Linux ones, from the
PE headers alone (they cannot be imported here), and the wheels that carry them:

    python tools/release/check_windows.py dist/*-win_amd64.whl build/windows/*/build/*.pyd

For each `korvane-<version>-cp3XY-cp3XY-win_amd64.whl`: a standard wheel, its WHEEL file
tagged as its name is and not purelib, a RECORD with every file's hash and size, the same
METADATA as the manylinux wheel of that release beside it, the licence files, and exactly the
two .pyd files of its release under korvane/src/utils/, each checked as below.

For each `<module>.cp3XY-win_amd64.pyd`: an x64 DLL with address-space randomisation (64-bit)
and a non-executable data section; exports `PyInit_<module>` and nothing else; imports from
python3XY.dll of its own release, the Universal CRT (ucrtbase.dll, api-ms-win-crt-*.dll) and
KERNEL32 only (no msvcrt.dll, which would put a second C runtime beside the interpreter's, and
no libstdc++, libgcc, winpthread or libssp DLL) and no function that opens, creates, renames or
deletes a file; and
embeds the data set's token (sealedset) or the key (unsealer) that the Linux build embeds, read
from the same files: verbatim up to 3.11, inside the constant table's zlib stream from 3.12.

MinGW-w64's own start-up code reports its failures on stderr with fwrite and vfprintf; without
any function that opens a file, those can write to nothing else.
"""

import base64
import csv
import hashlib
import pathlib
import re
import sys
import zipfile
import zlib

import pefile
from pe_rules import C_RUNTIME, FILE_OPENERS, HARDENING

# embedded_key() of tools/data/seal.py, the one reader of the key in the unsealer's constants.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "data"))
from seal import embedded_key  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOKEN = ROOT / "data" / "population_density.token"

LICENCE_FILES = ["LICENSE", "DATA-LICENSES.md", "RUNTIME-LICENSES.md"]
NAME = re.compile(r"^(sealedset|unsealer)\.cp3(\d+)-win_amd64\.pyd$")
MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B


def embeds(image, expected):
    """Whether `expected` is in the image verbatim or in a zlib stream there."""
    if expected in image:
        return True
    for match in re.finditer(rb"\x78[\x01\x5e\x9c\xda]", image):
        try:
            inflated = zlib.decompressobj().decompress(image[match.start():])
        except zlib.error:
            continue
        if expected in inflated:
            return True
    return False


def problems_of(path):
    if path.suffix == ".whl":
        return problems_of_wheel(path)
    return problems_of_image(path.name, path.read_bytes())


def problems_of_wheel(path):
    tag = re.match(r"^korvane-[^-]+-(cp3(\d+)-cp3\d+-win_amd64)\.whl$", path.name)
    if not tag:
        return [f"not a Windows x64 wheel of ours by its name: {path.name}"]
    found = []
    with zipfile.ZipFile(path) as archive:
        files = {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}
    (info,) = {name.split("/")[0] for name in files if name.split("/")[0].endswith(".dist-info")}
    wheel = files[f"{info}/WHEEL"].decode().splitlines()
    if [line for line in wheel if line.startswith("Tag:")] != [f"Tag: {tag.group(1)}"]:
        found.append(f"WHEEL's tags {[line for line in wheel if line.startswith('Tag:')]} are not its name's")
    if "Root-Is-Purelib: false" not in wheel:
        found.append("WHEEL does not say Root-Is-Purelib: false")
    record = {}
    for row in csv.reader(files[f"{info}/RECORD"].decode().splitlines()):
        record[row[0]] = row[1:]
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if name != f"{info}/RECORD" and record.get(name) != [f"sha256={digest}", str(len(data))]:
            found.append(f"RECORD has no right hash and size for {name}")
    if set(record) != set(files):
        found.append(f"RECORD lists files the wheel lacks: {sorted(set(record) - set(files))}")
    for licence in LICENCE_FILES:
        if f"{info}/licenses/{licence}" not in files:
            found.append(f"no {licence} among its licence files")
    linux = sorted(path.parent.glob(f"{path.name.rsplit('-', 1)[0]}-manylinux*.whl"))
    if linux:
        with zipfile.ZipFile(linux[0]) as archive:
            if archive.read(f"{info}/METADATA") != files[f"{info}/METADATA"]:
                found.append(f"its METADATA differs from {linux[0].name}'s")
    minor = tag.group(2)
    pyds = sorted(name for name in files if name.endswith(".pyd"))
    expected = [f"korvane/src/utils/{m}.cp3{minor}-win_amd64.pyd" for m in ("sealedset", "unsealer")]
    if pyds != expected:
        found.append(f"carries {pyds}, not {expected}")
    for name in pyds:
        found += [f"{name}: {problem}" for problem in problems_of_image(name.rsplit("/", 1)[1], files[name])]
    return found


def problems_of_image(file_name, image):
    name = NAME.match(file_name)
    if not name:
        return [f"not a module of ours by Windows' naming: {file_name}"]
    module, minor = name.group(1), int(name.group(2))
    found = []
    pe = pefile.PE(data=image)

    if pe.FILE_HEADER.Machine != MACHINE_AMD64 or pe.OPTIONAL_HEADER.Magic != PE32_PLUS:
        found.append(f"machine {pe.FILE_HEADER.Machine:#x}, magic {pe.OPTIONAL_HEADER.Magic:#x}: not x64")
    if not pe.is_dll():
        found.append("not a DLL")
    for flag, bit in HARDENING.items():
        if not pe.OPTIONAL_HEADER.DllCharacteristics & bit:
            found.append(f"without {flag}")

    exports = [symbol.name.decode() if symbol.name else f"#{symbol.ordinal}"
               for symbol in getattr(pe, "DIRECTORY_ENTRY_EXPORT", None).symbols] \
        if hasattr(pe, "DIRECTORY_ENTRY_EXPORT") else []
    if exports != [f"PyInit_{module}"]:
        found.append(f"exports {exports}, not PyInit_{module} alone")

    python_dll = f"python3{minor}.dll"
    dlls = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dlls[entry.dll.decode().lower()] = [i.name.decode() if i.name else f"#{i.ordinal}"
                                            for i in entry.imports]
    if python_dll not in dlls:
        found.append(f"does not import {python_dll}: {sorted(dlls)}")
    if "msvcrt.dll" in dlls:
        found.append("links msvcrt.dll: a second C runtime beside the interpreter's Universal CRT")
    others = [d for d in dlls if d not in (python_dll, "kernel32.dll", "msvcrt.dll")
              and not C_RUNTIME.match(d)]
    if others:
        found.append(f"needs DLLs beyond {python_dll}, the Universal CRT and KERNEL32: {others}")
    openers = sorted({f for d, functions in dlls.items() if d != python_dll
                      for f in functions} & FILE_OPENERS)
    if openers:
        found.append(f"imports functions that open or change files: {openers}")

    expected = TOKEN.read_bytes() if module == "sealedset" else embedded_key()
    if not embeds(image, expected):
        found.append(f"does not embed the {'token' if module == 'sealedset' else 'key'} of the Linux build")
    return found


def main(paths):
    if not paths:
        raise SystemExit("usage: check_windows.py WHEEL.whl|MODULE.pyd ...")
    failed = 0
    for path in map(pathlib.Path, paths):
        problems = problems_of(path)
        print(f"{'FAIL' if problems else 'ok  '} {path.name}")
        for problem in problems:
            print(f"     {problem}")
        failed += bool(problems)
    if failed:
        raise SystemExit(f"{failed} of {len(paths)} Windows wheels or builds fail their checks")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
