"""Checks the Windows x64 wheels, the release files, and the two modules in each, from their PE
images (tools/release/pe.py; they cannot be imported here):

    python tools/release/check_windows.py dist/*-win_amd64.whl
    python tools/release/check_windows.py --update-imports dist/*-win_amd64.whl

For each `korvane-<version>-cp3XY-cp3XY-win_amd64.whl`: a standard wheel, its WHEEL file tagged
as its name is and not purelib, a RECORD with every file's hash and size, the same METADATA as
the manylinux wheel of that release beside it, the licence files, and exactly the two .pyd files
of its release under korvane/src/utils/. Each of those: built by MinGW-w64 and held to its rules
in pe.py (x64 DLL, PyInit_<module> its only export, the DLLs it may import, no function that
opens a file, the DLL characteristics, stack-protector checks); every name it imports from
python3XY.dll listed for its release in windows_imports/cp3XY.txt and, for the releases whose
python.org embeddable package is at hand (tools/windows/embeddable.py, never fetched here),
exported by that release's real python3XY.dll; and it embeds the constant table the Linux build
embeds, the data set's token (sealedset) or the key (unsealer) among it: every piece of
characters that tools/build/gen_constants.py writes for that release from the same files (each
constant's up to 3.11, the stored zlib stream's from 3.12), found verbatim.

--update-imports writes each wheel's release list afresh from what its modules import, for
review in the diff, and then checks as above.
"""

import pathlib
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
import pe  # noqa: E402
import checked  # noqa: E402
import pip_choice  # noqa: E402
from platforms import MODULES, WINDOWS_X86_64  # noqa: E402

sys.path.insert(0, str(ROOT / "tools" / "build"))
import gen_constants  # noqa: E402

sys.path.insert(0, str(ROOT / "tools" / "windows"))
import embeddable  # noqa: E402

TOKEN = ROOT / "data" / "population_density.token"


def release_of(path):
    """The CPython release ("3.12") of the Windows x64 wheel of ours at `path`, by its name; None
    for any other file."""
    found = pip_choice.release_of(path.name)
    return found[0] if found and found[1] == set(WINDOWS_X86_64.wheel_tags) else None


def constant_pieces(module, minor, token=TOKEN, level=0):
    """The pieces of characters the build writes into `module`'s constant table for 3.`minor`,
    by gen_constants.py itself: each constant's up to 3.11, the zlib stream's from 3.12, at the
    wheels' deflate level `level` (KORVANE_DEFLATE_LEVEL left at its default)."""
    entries = gen_constants.parse(ROOT / "src" / "utils" / module / "constants.tsv", {"token": token})
    if minor >= 12:
        return gen_constants.pieces(gen_constants.stream(entries, level))
    return [piece for _, _, chars in entries for piece in gen_constants.pieces(chars)]


def embedding_problems(image, module, minor, token=TOKEN):
    """What keeps the image from holding its module's constant table: every piece as the build
    writes it, in whatever order the linker placed them."""
    pieces = constant_pieces(module, minor, token)
    missing = [number for number, piece in enumerate(pieces) if piece not in image]
    if not missing:
        return []
    what = "token" if module == "sealedset" else "key"
    return [f"does not embed the {what} of the Linux build: {len(missing)} of the {len(pieces)} "
            f"pieces of its constant table are not in it (first: piece {missing[0]})"]


def real_exports():
    """{minor: names its python3XY.dll exports} of the embeddable packages at hand."""
    found = {}
    for path in embeddable.at_hand().values():
        found.update(pe.embeddable_exports(path))
    return found


def modules_of(path):
    with zipfile.ZipFile(path) as archive:
        return {name.rsplit("/", 1)[1]: archive.read(name) for name in archive.namelist()
                if name.endswith(".pyd")}


def problems_of_wheel(path, exports=None):
    """What is wrong with the wheel at `path`; `exports`: {minor: names} of the real DLLs."""
    release = release_of(path)
    if not release:
        return [f"not a Windows x64 wheel of ours by its name: {path.name}"]
    files, info = checked.read_wheel(path)
    found = checked.wheel_problems(path, files, info, WINDOWS_X86_64.abi_tag(release))
    minor = int(release.split(".")[1])
    pyds = sorted(name for name in files if name.endswith(".pyd"))
    expected = [f"korvane/src/utils/{WINDOWS_X86_64.module_file(m, release)}" for m in MODULES]
    if pyds != expected:
        found.append(f"carries {pyds}, not {expected}")
    for name in pyds:
        file_name = name.rsplit("/", 1)[1]
        problems = pe.problems_of_module(file_name, files[name], pe.MINGW, (exports or {}).get(minor))
        problems += embedding_problems(files[name], file_name.split(".")[0], minor)
        found += [f"{name}: {problem}" for problem in problems]
    return found


def update_imports(paths):
    """Each wheel's release list, written as exactly what its modules import from its DLL."""
    for path in paths:
        release = release_of(path)
        if not release:
            continue
        minor = int(release.split(".")[1])
        names = set()
        for data in modules_of(path).values():
            names |= pe.Image(data).imports.get(pe.python_dll(f"3.{minor}"), set())
        pe.IMPORT_LISTS.mkdir(exist_ok=True)
        target = pe.IMPORT_LISTS / f"cp3{minor}.txt"
        target.write_text("".join(f"{name}\n" for name in sorted(names)), encoding="utf-8")
        print(f"wrote {target.relative_to(ROOT)}: {len(names)} names")


def main(argv):
    update = "--update-imports" in argv
    paths = [pathlib.Path(a) for a in argv if a != "--update-imports"]
    if not paths:
        raise SystemExit(__doc__.split("\n\n")[1])
    if update:
        update_imports(paths)
    exports = real_exports()
    releases = ", ".join(f"3.{m}" for m in sorted(exports)) or "none"
    print(f"python3XY.dll at hand to check imported names against: {releases}")
    failed = sum(checked.report(path.name, problems_of_wheel(path, exports)) for path in paths)
    if failed:
        raise SystemExit(f"{failed} of {len(paths)} Windows wheels fail their checks")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
