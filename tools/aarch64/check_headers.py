"""Whether the headers an aarch64 build compiled against could have been another
architecture's: the check behind building 3.8 to 3.10 and 3.12, which no Debian release carries
for arm64, against this machine's x86-64 interpreter's headers.

    python3 tools/aarch64/check_headers.py BUILD_DIR...

Each BUILD_DIR is the kept build folder of an aarch64 wheel (pip wheel -Cbuild-dir=...). Where
the arm64 roots (arm64_root.py) carry the release's own arm64 headers and an x86-64
interpreter of that release is at hand (Debian unstable's for 3.13 to 3.15, pyenv's 3.11 beside
Debian 12's arm64 3.11), the two pyconfig.h are compared and each of the build's translation
units is preprocessed against both: the output must be the same text. A build against
stand-in headers is preprocessed again with their pyconfig.h given arm64's values of every
macro that Debian's x86-64 and arm64 builds of one release set differently: the same text
again, or where the text differs (declarations the modules never use), the same object code,
so that the stand-ins give what the target's own would.
"""

import argparse
import glob
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from aarch64 import arm64_root  # noqa: E402
import debian_root  # noqa: E402
from failure import Failed, Unavailable  # noqa: E402
sys.path.insert(0, str(ROOT / "tools" / "build"))
from pyconfig import DEFINE, UNDEF, configured, copy as copy_include, macros, read  # noqa: E402


def pyconfig(path):
    """{macro: value, or None where it is left undefined} of a pyconfig.h."""
    return macros(read(path))


def differing(one, other):
    return {name for name in set(one) | set(other) if one.get(name) != other.get(name)}


def x86_64_headers(version, work):
    """An include folder of an x86-64 interpreter of `version` as installed (its own
    pyconfig.h beside Python.h), or None: Debian unstable's (the root of debian_root.py), copied
    into `work`, else pyenv's."""
    debian = pathlib.Path(debian_root.DEFAULT_ROOT) / "usr" / "include"
    if (debian / f"python{version}" / "Python.h").exists():
        out = pathlib.Path(work) / f"x86_64-python{version}"
        if not out.exists():
            copy_include(debian / f"python{version}", out,
                         configured(debian / f"python{version}", "x86_64-linux-gnu"))
        return out
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(pyenv, "versions", f"{version}.*", "include", f"python{version}")))
    return pathlib.Path(found[-1]) if found else None


def pairs(work):
    """{version: (x86-64 include folder, arm64 include folder)} where both are at hand."""
    found = {}
    for version in sorted(arm64_root.RELEASES):
        arm = arm64_root.headers(version)
        x86 = x86_64_headers(version, work)
        if arm and x86:
            found[version] = (x86, arm)
    return found


def units(build, ninja):
    """[(source, arguments, directory)] of the modules' C++ translation units in `build`, with
    the sources the build took (an sdist unpacked in a folder gone since) read from the
    checkout, as the same commit's."""
    cache = (build / "CMakeCache.txt").read_text()
    source = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)
    done = subprocess.run([ninja, "-C", str(build), "-t", "compdb"], capture_output=True, text=True, check=True)
    found = {}
    for entry in json.loads(done.stdout):
        args = [arg.replace(source, str(ROOT)) for arg in shlex.split(entry.get("command", ""))]
        if not entry["file"].endswith(".cpp") or "-c" not in args:
            continue
        # Preprocessing only: no object, no dependency file.
        kept, skip = [], False
        for arg in args:
            if skip:
                skip = False
            elif arg in ("-o", "-MT", "-MF"):
                skip = True
            elif arg not in ("-c", "-MD"):
                kept.append(arg)
        name = entry["file"].replace(source, str(ROOT))
        # The frame's sources once: both modules compile them alike.
        found.setdefault(name, (name, kept, entry["directory"]))
    return list(found.values())


def include_of(arguments):
    """The interpreter's include folder of a compile command: the one that holds Python.h."""
    for index, arg in enumerate(arguments):
        folder = arg[2:] if arg.startswith("-I") and len(arg) > 2 else \
            arguments[index + 1] if arg in ("-isystem", "-I") else None
        if folder and (pathlib.Path(folder) / "Python.h").exists():
            return folder
    raise Failed(f"check_headers: no folder with Python.h in {' '.join(arguments)}")


def preprocess(unit, include, extra, binds):
    """The compiler's preprocessed output of `unit` with its Python headers taken from
    `include`; `extra` adds options (-P, -dU)."""
    source, arguments, directory = unit
    old = include_of(arguments)
    arguments = [arg.replace(old, str(include)) for arg in arguments]
    command = ["sh", "-c", f"cd {shlex.quote(directory)} && exec {shlex.join(arguments + ['-E', *extra])}"]
    done = subprocess.run(debian_root.command(command, binds), capture_output=True, text=True)
    if done.returncode:
        raise Failed(f"check_headers: preprocessing {source} failed:\n{done.stderr}")
    return done.stdout


def used_macros(text):
    return set(re.findall(r"^#(?:define|undef) (\w+)", text, re.M))


def with_values(include, values, out):
    """A copy of the include folder `include` whose pyconfig.h sets `values` ({macro: value, or
    None for undefined}) instead of its own."""
    shutil.copytree(include, out)
    lines = []
    for line in (out / "pyconfig.h").read_text(errors="replace").splitlines():
        match = DEFINE.match(line) or UNDEF.match(line)
        lines.append(f"// (set above) {line.strip()}" if match and match.group(1) in values else line)
    lines.insert(0, "\n".join(f"#define {name} {value}" for name, value in values.items() if value is not None))
    (out / "pyconfig.h").write_text("\n".join(lines) + "\n")
    return out


def objects(found, include, out, binds):
    """Each unit of `found` compiled with its Python headers from `include` into `out`, in one
    run in the Debian root; [object file] in order."""
    out.mkdir(parents=True, exist_ok=True)
    lines, files = ["set -e"], []
    for index, (source, arguments, directory) in enumerate(found):
        old = include_of(arguments)
        arguments = [arg.replace(old, str(include)) for arg in arguments]
        files.append(out / f"{index}.o")
        lines.append(f"cd {shlex.quote(directory)} && {shlex.join(arguments + ['-c', '-o', str(files[-1])])}")
    done = subprocess.run(debian_root.command(["sh", "-c", "\n".join(lines)], binds + [str(out)]),
                          capture_output=True, text=True)
    if done.returncode:
        raise Failed(f"check_headers: compiling against {include} failed:\n{done.stderr}")
    return files


def same_text(found, one, other, binds):
    """The translation units of `found` that preprocess to different text against the include
    folders `one` and `other`."""
    return [unit[0] for unit in found
            if preprocess(unit, one, ["-P"], binds) != preprocess(unit, other, ["-P"], binds)]


def check(builds, ninja=None):
    """Problems of the aarch64 builds in `builds` (their kept folders); `ninja` reads their
    compile commands (default: the one on PATH)."""
    ninja = ninja or shutil.which("ninja")
    if ninja is None:
        return ["check_headers: ninja is needed to read the builds' compile commands (pip install ninja)"]
    problems = []
    with tempfile.TemporaryDirectory(prefix="korvane-headers-") as work:
        at_hand = pairs(work)
        arch, arm_values = set(), {}
        for version, (x86, arm) in at_hand.items():
            x86_config, arm_config = pyconfig(x86 / "pyconfig.h"), pyconfig(arm / "pyconfig.h")
            names = differing(x86_config, arm_config)
            print(f"{version}: x86-64 {x86} and arm64 {arm}: pyconfig.h differs in "
                  f"{len(names)} macros: {' '.join(sorted(names))}")
            # What differs by architecture alone: between Debian's builds of one release.
            if str(x86).startswith(work):
                arch |= names
                arm_values.update({name: arm_config.get(name) for name in names})
        if not arch:
            raise Unavailable("check_headers: no pair of Debian's x86-64 and arm64 headers at hand "
                     "(arm64_root.py ensure, and the Debian root)")
        print(f"differ by architecture: {' '.join(sorted(arch))}")
        for build in map(pathlib.Path, builds):
            build = build.resolve()
            found = units(build, ninja)
            include = pathlib.Path(include_of(found[0][1]))
            version = re.search(r'#define PY_VERSION\s+"(\d+\.\d+)', (include / "patchlevel.h").read_text()).group(1)
            binds = sorted({str(build), str(include), work,
                            *(str(p) for pair in at_hand.values() for p in pair)})
            used = set()
            for unit in found:
                used |= used_macros(preprocess(unit, include, ["-dU"], binds))
            print(f"{build.name} ({version}, headers {include}): {len(found)} units; of the macros "
                  f"that differ by architecture they test or expand {sorted(used & arch) or 'none'}")
            if version in at_hand:
                # The release's own x86-64 and arm64 headers: the same text either way.
                x86, arm = at_hand[version]
                differ = same_text(found, x86, arm, binds)
                print(f"  against x86-64's and arm64's own {version} headers: "
                      f"{len(found) - len(differ)} of {len(found)} units preprocess to the same text")
                if differ:
                    problems.append(f"{build}: {differ} differ between x86-64's and arm64's {version} headers")
            if not str(include).startswith(str(arm64_root.FOLDER)):
                # Stand-in headers: the same text with arm64's values of what differs by
                # architecture.
                armed = with_values(include, arm_values, pathlib.Path(work) / f"armed-{build.name}")
                differ = same_text(found, include, armed, binds + [str(armed)])
                print(f"  stand-in headers with arm64's values of those macros: "
                      f"{len(found) - len(differ)} of {len(found)} units preprocess to the same text")
                if differ:
                    # Declarations and macros the units never use (x87's control word) differ
                    # in text: what matters is the code, compiled both ways.
                    again = [unit for unit in found if unit[0] in differ]
                    pairs_of = zip(objects(again, include, pathlib.Path(work) / f"o-{build.name}", binds),
                                   objects(again, armed, pathlib.Path(work) / f"a-{build.name}", binds + [str(armed)]))
                    changed = [unit[0] for unit, (one, other) in zip(again, pairs_of)
                               if one.read_bytes() != other.read_bytes()]
                    print(f"  and of the {len(again)} others, {len(again) - len(changed)} compile to the "
                          "same object bytes")
                    if changed:
                        problems.append(f"{build}: {changed} compile differently with arm64's values "
                                        f"of {sorted(arch)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", metavar="BUILD_DIR")
    args = parser.parse_args()
    problems = check(args.builds)
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as error:
        sys.exit(str(error))
