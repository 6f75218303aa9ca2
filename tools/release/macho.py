"""Checks macOS builds of the modules from their Mach-O alone (no Mac runs them here), and the
wheels that carry them:

    python tools/release/macho.py --python 3.12=ELF ... [--libsystem TBD] [--metadata-from DIR] WHEEL|MODULE ...

For each `korvane-<version>-cp3XY-cp3XY-macosx_<A>_<B>_<arch>.whl` (a platform of
tools/platforms.py): a standard wheel, its WHEEL file tagged as its name is and not purelib, a
RECORD with every file's hash and size, the licence files, the same METADATA as the manylinux
wheel of that release where one is in its folder or a --metadata-from folder, and exactly the
two modules of its release under korvane/src/utils/, each checked as below for the wheel's
architecture and macOS.

For each `<module>.cpython-3XY-darwin.so` (a wheel's, or one given alone, for arm64 or x86_64 by
its header): a thin 64-bit Mach-O bundle of that architecture, two-level bound, with no segment
both writable and executable; the oldest macOS it records (LC_BUILD_VERSION, or
LC_VERSION_MIN_MACOSX below 10.14, as the linker writes it) is its wheel's; it exports
`_PyInit_<module>` alone (export trie and symbol table); it loads /usr/lib/libSystem.B.dylib and
nothing else, with no run path; every symbol it binds to libSystem is exported by libSystem's
stubs for its architecture (--libsystem, Zig's libSystem.tbd by default), and every one it
leaves to the loading interpreter (-undefined dynamic_lookup) is exported by that release of
CPython, whose Linux interpreter's dynamic symbols stand in for it (--python 3.X=PATH: the
python3.X executable or its libpython3.X.so); on arm64 it carries an ad-hoc signature, verified
page by page: each page's hash, of the CodeDirectory's hash type, against its slot, up to the
signature itself, and the special slots against their blobs. A signature on x86_64, where none
is needed, is verified the same way.

Exits 1 when any check fails; needs what tools/targets/macos.py's MacOS.requirements lists.
"""

import argparse
import hashlib
import pathlib
import struct
import sys
import tempfile

import yaml
from macholib import mach_o
from macholib.MachO import MachO
from macholib.SymbolTable import SymbolTable

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import platforms  # noqa: E402
from release import checked, elf, pip_choice  # noqa: E402

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"

CPU = {"arm64": 0x0100000C, "x86_64": 0x01000007}
MH_BUNDLE = 8
MH_DYLDLINK, MH_TWOLEVEL = 0x4, 0x80
PLATFORM_MACOS = 1
DYLIB_COMMANDS = {mach_o.LC_LOAD_DYLIB, mach_o.LC_LOAD_WEAK_DYLIB, mach_o.LC_REEXPORT_DYLIB,
                  mach_o.LC_LAZY_LOAD_DYLIB, mach_o.LC_LOAD_UPWARD_DYLIB}
VM_PROT_WRITE, VM_PROT_EXECUTE = 0x2, 0x4
# Library ordinals of an undefined symbol (n_desc's high byte).
SELF_ORDINAL, DYNAMIC_LOOKUP_ORDINAL, EXECUTABLE_ORDINAL = 0, 0xFE, 0xFF

# The code signature's blobs (big-endian), from Apple's cs_blobs.h.
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = range(0x1000, 0x1005)
CS_ADHOC = 0x2
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}


# --- what the module may bind to -----------------------------------------------------------

class TbdLoader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
    """YAML's safe loader that takes a text stub's document tag (!tapi-tbd) for a mapping."""


TbdLoader.add_multi_constructor("!tapi-tbd", lambda loader, suffix, node: loader.construct_mapping(node, deep=True))


def libsystem_exports(tbd, arch):
    """The symbols libSystem and the libraries it re-exports export for `arch`, read from its
    text stubs (.tbd, version 4: one document per library, each with exports/reexports lists of
    symbols per target)."""
    target = f"{arch}-macos"
    found = set()
    for document in yaml.load_all(tbd.read_text(), Loader=TbdLoader):
        for entry in [*document.get("exports", []), *document.get("reexports", [])]:
            if target in entry.get("targets", []):
                for kind in ("symbols", "weak-symbols", "thread-locals"):
                    found.update(map(str, entry.get(kind, [])))
    return found


def elf_exports(path):
    """The dynamic symbols an ELF file defines, without their versions."""
    return set(elf.Elf(path).defined)


def python_exports(path, version):
    """What CPython `version` exports, read from `path`: its Linux interpreter, or the
    libpython beside it where the interpreter is linked to one (pyenv's)."""
    path = pathlib.Path(path).resolve()
    found = elf_exports(path)
    if "PyLong_FromLong" not in found:
        libraries = sorted(path.parent.parent.glob(f"lib/libpython{version}*.so*"))
        if not libraries:
            raise SystemExit(f"macho: {path} exports no CPython and has no libpython{version} beside it")
        found = elf_exports(libraries[-1])
    return found


# --- the Mach-O ------------------------------------------------------------------------------

def uleb128(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def trie_exports(data, start, size):
    """The names an export trie holds. Decoded here: macholib reads the load command that points
    at the trie, not the trie."""
    names, seen = [], set()

    def walk(node, prefix):
        if node in seen or node >= size:
            raise ValueError("a malformed export trie")
        seen.add(node)
        terminal, at = uleb128(data, start + node)
        if terminal:
            names.append(prefix)
        at += terminal
        count = data[at]
        at += 1
        for _ in range(count):
            end = data.index(b"\0", at)
            label = data[at:end].decode()
            child, at = uleb128(data, end + 1)
            walk(child, prefix + label)

    walk(0, "")
    return sorted(names)


def version_text(packed):
    return f"{packed >> 16}.{(packed >> 8) & 0xFF}" + (f".{packed & 0xFF}" if packed & 0xFF else "")


def signature_problems(image, dataoff, datasize, text_segment):
    """What is wrong with the code signature at `dataoff`: its blobs, and every page's hash.
    Read here: macholib, like every other Python reader of Mach-O, leaves the blobs unread."""
    found = []
    blob = image[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return [f"the code signature is no embedded signature (magic {magic:#x})"]
    slots = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    directories = [slots[t] for t in [CSSLOT_CODEDIRECTORY, *CSSLOT_ALTERNATE_CODEDIRECTORIES] if t in slots]
    if CSSLOT_CODEDIRECTORY not in slots:
        return ["the code signature has no CodeDirectory"]
    for offset in directories:
        (cd_magic, _, version, flags, hash_offset, _, n_special, n_code, code_limit,
         hash_size, hash_type, _, page_shift) = struct.unpack_from(">9I4B", blob, offset)
        if cd_magic != CSMAGIC_CODEDIRECTORY:
            found.append(f"a CodeDirectory slot holds magic {cd_magic:#x}")
            continue
        if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
            found.append(f"CodeDirectory hash type {hash_type} of {hash_size} bytes is none Apple defines")
            continue
        algorithm, digest_size = HASHES[hash_type]
        if not flags & CS_ADHOC:
            found.append(f"the signature is not ad hoc (flags {flags:#x})")
        if code_limit != dataoff:
            found.append(f"the signature covers {code_limit} bytes, not all {dataoff} before it")
        page = 1 << page_shift if page_shift else code_limit
        if n_code != -(-code_limit // page):
            found.append(f"{n_code} code slots for {code_limit} bytes of {page}-byte pages")
        bad = [i for i in range(n_code)
               if hashlib.new(algorithm, image[i * page:min((i + 1) * page, code_limit)]).digest()[:digest_size]
               != blob[offset + hash_offset + i * hash_size:offset + hash_offset + (i + 1) * hash_size]]
        if bad:
            found.append(f"{len(bad)} of {n_code} pages do not match their hashes (first: page {bad[0]})")
        for special in range(1, n_special + 1):
            slot = blob[offset + hash_offset - special * hash_size:offset + hash_offset - (special - 1) * hash_size]
            if special in slots:
                start = slots[special]
                (size,) = struct.unpack_from(">I", blob, start + 4)
                expected = hashlib.new(algorithm, blob[start:start + size]).digest()[:digest_size]
            else:
                expected = bytes(hash_size)
            if slot != expected:
                found.append(f"special slot -{special} does not match its blob")
        if version >= 0x20400:
            exec_base, exec_limit = struct.unpack_from(">QQ", blob, offset + 64)
            if (exec_base, exec_limit) != text_segment:
                found.append(f"the signature's executable segment {exec_base}+{exec_limit} is not __TEXT's "
                             f"{text_segment[0]}+{text_segment[1]}")
    if dataoff + datasize != len(image):
        found.append("the code signature is not the end of the file")
    return found


def problems_of_image(file_name, image, arch=None, minimum=None, python=None, libsystem=None):
    """What is wrong with the module `file_name` whose bytes are `image`, built for `arch` and
    macOS `minimum` ("11.0"), against the exports of its CPython release (`python`) and of
    libSystem for `arch` (`libsystem`: a function of the architecture)."""
    name = platforms.MACOS_ARM64.module_of(file_name)  # both architectures name them alike
    if not name:
        return [f"not a module of ours by macOS's naming: {file_name}"]
    module = name[0]
    magic = struct.unpack_from("<I", image)[0]
    if magic != mach_o.MH_MAGIC_64:
        return [f"not a thin 64-bit Mach-O (magic {magic:#x})"]
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp, file_name)
        path.write_bytes(image)
        macho = MachO(str(path))
        (header,) = macho.headers
        symbols = SymbolTable(macho, header)
    found = []
    cpu = {v: k for k, v in CPU.items()}.get(header.header.cputype)
    if cpu is None or (arch and cpu != arch):
        found.append(f"CPU type {header.header.cputype:#x}, not {arch or 'arm64 or x86_64'}")
    arch = arch or cpu
    if header.header.filetype != MH_BUNDLE:
        found.append(f"file type {header.header.filetype}, not a bundle")
    for flag, bit in (("MH_DYLDLINK", MH_DYLDLINK), ("MH_TWOLEVEL", MH_TWOLEVEL)):
        if not header.header.flags & bit:
            found.append(f"without {flag}")

    commands = {}
    for load, command, data in header.commands:
        commands.setdefault(load.cmd, []).append((command, data))
    versions = [("LC_BUILD_VERSION", c.minos) for c, _ in commands.get(mach_o.LC_BUILD_VERSION, [])
                if c.platform == PLATFORM_MACOS]
    versions += [("LC_VERSION_MIN_MACOSX", c.version) for c, _ in commands.get(mach_o.LC_VERSION_MIN_MACOSX, [])]
    recorded = [f"{version_text(v)} ({where})" for where, v in versions]
    if len(versions) != 1:
        found.append(f"records macOS versions {recorded}, not one")
    elif minimum and version_text(versions[0][1]) not in (minimum, minimum + ".0"):
        found.append(f"records macOS {recorded[0]}, not its wheel's {minimum}")

    segments = {}
    for command, _ in commands.get(mach_o.LC_SEGMENT_64, []):
        segment = command.segname.rstrip(b"\0").decode()
        segments[segment] = (command.fileoff, command.filesize)
        if command.initprot & VM_PROT_WRITE and command.initprot & VM_PROT_EXECUTE \
                or command.maxprot & VM_PROT_WRITE and command.maxprot & VM_PROT_EXECUTE:
            found.append(f"segment {segment} is writable and executable")

    dylibs = sorted(data.rstrip(b"\0").decode() for cmd in DYLIB_COMMANDS for _, data in commands.get(cmd, []))
    if dylibs != [LIBSYSTEM]:
        found.append(f"loads {dylibs}, not {LIBSYSTEM} alone")
    if mach_o.LC_RPATH in commands:
        found.append("has a run path (LC_RPATH)")

    expected = [f"_PyInit_{module}"]
    tries = [(c.export_off, c.export_size) for cmd in (mach_o.LC_DYLD_INFO, mach_o.LC_DYLD_INFO_ONLY)
             for c, _ in commands.get(cmd, [])]
    tries += [(c.dataoff, c.datasize) for c, _ in commands.get(mach_o.LC_DYLD_EXPORTS_TRIE, [])]
    exported = sorted(n for start, size in tries if size for n in trie_exports(image, start, size))
    if exported != expected:
        found.append(f"its export trie holds {exported}, not {expected}")
    external = sorted(n.decode() for _, n in symbols.extdefsyms)
    if external != expected:
        found.append(f"its symbol table defines {external}, not {expected}")

    unbound = []
    for symbol, raw in symbols.undefsyms:
        symbol_name = raw.decode()
        ordinal = (symbol.n_desc >> 8) & 0xFF
        if ordinal == 1:
            if libsystem is not None and symbol_name not in libsystem(arch):
                unbound.append(f"{symbol_name} (not in libSystem for {arch})")
        elif ordinal == DYNAMIC_LOOKUP_ORDINAL:
            if python is not None and symbol_name[1:] not in python:
                unbound.append(f"{symbol_name} (not exported by CPython {name[1]})")
        else:
            unbound.append(f"{symbol_name} (library ordinal {ordinal})")
    if unbound:
        found.append(f"binds symbols nothing provides: {', '.join(sorted(unbound))}")

    signatures = commands.get(mach_o.LC_CODE_SIGNATURE, [])
    if not signatures and arch == "arm64":
        found.append("carries no code signature, which arm64 macOS requires")
    for command, _ in signatures:
        found += signature_problems(image, command.dataoff, command.datasize, segments.get("__TEXT"))
    return found


# --- the wheel -------------------------------------------------------------------------------

def macos_platforms():
    return {p.wheel_tag: p for p in vars(platforms).values()
            if isinstance(p, platforms.Platform) and p.wheel_tag.startswith("macosx_")}


def release_of(path):
    """The CPython release ("3.12") of the wheel or module at `path`, by its name; None where its
    name is neither's."""
    if path.suffix == ".whl":
        found = pip_choice.release_of(path.name)
        return found and found[0]
    module = platforms.MACOS_ARM64.module_of(path.name)
    return module and module[1]


def problems_of_wheel(path, python, libsystem, metadata_folders):
    release, tags = pip_choice.release_of(path.name) or (None, set())
    if len(tags) != 1 or not tags <= set(macos_platforms()):
        return [f"not a macOS wheel of ours by its name (tools/platforms.py): {path.name}"]
    (tag,) = tags
    # macosx_11_0_arm64: the oldest macOS and the architecture.
    _, major, minor_os, arch = tag.split("_", 3)
    minimum, minor = f"{major}.{minor_os}", release.split(".")[1]
    files, info = checked.read_wheel(path)
    found = checked.wheel_problems(path, files, info, macos_platforms()[tag].abi_tag(release), metadata_folders)
    modules = sorted(name for name in files if name.endswith(".so"))
    expected = [f"korvane/src/utils/{m}.cpython-3{minor}-darwin.so" for m in platforms.MODULES]
    if modules != expected:
        found.append(f"carries {modules}, not {expected}")
    for name in modules:
        found += [f"{name}: {problem}" for problem in problems_of_image(
            name.rsplit("/", 1)[1], files[name], arch, minimum, python, libsystem)]
    return found


def default_libsystem():
    try:
        import ziglang
    except ImportError:
        raise SystemExit("macho: no --libsystem, and no ziglang to take libSystem.tbd from")
    return pathlib.Path(ziglang.__file__).parent / "lib" / "libc" / "darwin" / "libSystem.tbd"


def check(paths, pythons, tbd=None, metadata_folders=()):
    """The problems of each wheel or module of `paths`, by its path; `pythons` maps "3.12" to
    the Linux interpreter (or libpython) whose exports stand in for that release's."""
    tbd = pathlib.Path(tbd) if tbd else default_libsystem()
    cache = {}

    def libsystem(arch):
        if arch not in cache:
            cache[arch] = libsystem_exports(tbd, arch)
        return cache[arch]

    exports = {}
    results = {}
    for path in map(pathlib.Path, paths):
        version = release_of(path)
        if version and version not in exports:
            if version not in pythons:
                results[path] = [f"no interpreter of {version} given (--python {version}=PATH)"]
                continue
            exports[version] = python_exports(pythons[version], version)
        python = exports.get(version)
        if path.suffix == ".whl":
            results[path] = problems_of_wheel(path, python, libsystem, [pathlib.Path(f) for f in metadata_folders])
        else:
            results[path] = problems_of_image(path.name, path.read_bytes(), None, None, python, libsystem)
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="+", metavar="WHEEL|MODULE")
    parser.add_argument("--python", action="append", default=[], metavar="3.X=PATH",
                        help="a Linux interpreter (or its libpython) of each release checked")
    parser.add_argument("--libsystem", help="libSystem.tbd (default: ziglang's)")
    parser.add_argument("--metadata-from", action="append", default=[], metavar="DIR",
                        help="a folder of manylinux wheels whose METADATA the wheels must have")
    args = parser.parse_args(argv)
    pythons = dict(item.split("=", 1) for item in args.python)
    results = check(args.paths, pythons, args.libsystem, args.metadata_from)
    failed = sum(checked.report(path.name, problems) for path, problems in results.items())
    if failed:
        print(f"macho: {failed} of {len(results)} macOS wheels or modules fail their checks", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
