"""The macOS wheels, Apple silicon (macosx_11_0_arm64) and Intel (macosx_10_9_x86_64), of every
supported release, cross-built from the sdist as the Windows ones are: the one wheel builder,
`pip wheel`, with the platform's toolchain file (tools/build/toolchains/macos-*.cmake), in the
Debian root, whose Debian clang++ and ld64.lld link what Zig's Clang (PyPI's ziglang, pinned
below) compiles. They go to a folder of their own, not dist/: no Mac has run them here.

    python tools/macos/wheels.py --sdist SDIST --out DIR --python 3.12=PYTHON[,BIND...] ...

PYTHON is a venv's python of that release, with pip, as the Debian root runs it (with the
folders BIND bound in: a pyenv installation); ELF (--elf 3.12=PATH, default PYTHON) the Linux
interpreter or libpython, as this machine reads it, whose exports stand in for the release's
(tools/release/macho.py; an interpreter of the Debian root is read under the root's folder).
Then: every wheel checked (macho.py), each module's link map holds our objects and libSystem's
stubs alone, and pip picks each release's wheel for macOS 11 on arm64 and for OS X 10.9 on
Intel (and for a later macOS of each). Run it with the python of a venv that has REQUIREMENTS.

For the macos session, with plain arguments: build() (both wheels of a release at once, by the
one wheel builder of tools/release/wheels.py); zig(); check() (needs macholib),
check_link_maps(), check_pip_choice(); as_read_here().
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import debian_root  # noqa: E402
from failure import Failed  # noqa: E402
from platforms import MACOS_ARM64, MACOS_X86_64  # noqa: E402
from release import wheels as release_wheels  # noqa: E402

PLATFORMS = (MACOS_ARM64, MACOS_X86_64)
# What the session installs to build and check them: the compiler and the macOS headers and
# libSystem stubs, and what macho.py reads with: the Mach-O, the stubs (YAML), the Linux
# interpreter's exports (ELF) and wheel names.
REQUIREMENTS = ["ziglang==0.15.2", "macholib==1.16.4", "pyyaml", "pyelftools", "packaging>=20.9"]


def zig(python=None):
    """The zig of the ziglang installed for `python` (default: this interpreter)."""
    if python is None:
        import ziglang
        return pathlib.Path(ziglang.__file__).parent / "zig"
    done = subprocess.run([str(python), "-c", "import ziglang; print(ziglang.__file__)"],
                          capture_output=True, text=True, check=True)
    return pathlib.Path(done.stdout.strip()).parent / "zig"


def build(sdist, out, pythons, zig_path=None, work=None, env=None, log=print):
    """Both macOS wheels of every release of `pythons` ({"3.12": (python, binds)}) into `out`,
    made afresh; the builds kept under `work` (default: out/../macos-builds), their link maps
    among them. The two wheels of a release build at once, in the Debian root. Returns the
    wheels, and logs each release's time."""
    out = pathlib.Path(out)
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    work = pathlib.Path(work) if work else out.parent / "macos-builds"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    zig_path = zig_path or zig()
    env = {name: value for name, value in (env or {}).items() if value is not None}
    wheels = []
    for version, (python, binds) in pythons.items():
        started = time.monotonic()
        running = []
        for platform in PLATFORMS:
            wheel_dir = work / f"{version}-{platform.name}" / "wheel"
            command = release_wheels.pip_wheel(version, python, sdist, wheel_dir, platform,
                                               work / f"{version}-{platform.name}" / "build",
                                               {"KORVANE_ZIG": zig_path})
            line = debian_root.command(command, [*binds, str(pathlib.Path(zig_path).parent), str(out), str(work)], env)
            running.append((platform, wheel_dir, subprocess.Popen(
                line, env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)))
        for platform, wheel_dir, process in running:
            output = process.communicate()[0].decode(errors="replace")
            if process.returncode:
                raise Failed(f"the {platform.name} wheel of {version} failed to build:\n{output[-20000:]}")
            (wheel,) = wheel_dir.glob("korvane-*.whl")
            wheels.append(pathlib.Path(shutil.copy(wheel, out)))
        log(f"macOS wheels of {version}: {time.monotonic() - started:.0f} s")
    return wheels


def as_read_here(python):
    """The file the interpreter `python` (a venv's, say) is, by its path on this machine: a
    link this machine cannot follow is followed in the Debian root, under the root's folder."""
    path, in_root = pathlib.Path(python), False
    for _ in range(40):
        here = debian_root.DEFAULT_ROOT / path.relative_to("/") if in_root else path
        if here.is_symlink():
            target = pathlib.Path(os.readlink(here))
            path = target if target.is_absolute() else path.parent / target
        elif here.exists():
            return here
        elif in_root or not path.is_absolute():
            break
        else:
            in_root = True
    raise Failed(f"macos wheels: {python} is no interpreter this machine can read")


def check(wheels, elves, metadata_from=()):
    """macho.py's problems of each wheel ({path: [problem]}); `elves` maps "3.12" to the Linux
    interpreter or libpython standing in for the release."""
    from release import macho
    return macho.check(wheels, elves, metadata_folders=metadata_from)


def check_link_maps(work):
    """What went into each module besides our objects: nothing but libSystem's stubs. {map: [problem]}."""
    results = {}
    maps = sorted(pathlib.Path(work).rglob("*-darwin.so.map"))
    if not maps:
        return {pathlib.Path(work): ["no link map (<module>.so.map) under it"]}
    for path in maps:
        inputs = re.findall(r"^\[\s*\d+\] (.*)$", path.read_text().split("# Sections:")[0], re.M)
        ours = [i for i in inputs if re.match(r"^CMakeFiles/.*\.o$", i)]
        stubs = [i for i in inputs if i.endswith("/lib/libc/darwin/libSystem.tbd")]
        others = sorted(set(inputs) - set(ours) - set(stubs) - {"linker synthesized"})
        results[path] = ([f"links in {others}"] if others else []) + \
            ([] if ours and stubs else [f"not a map of our objects and libSystem's stubs: {inputs}"])
    return results


def check_pip_choice(folder, versions):
    """Problems of what pip, asked for each platform and each of `versions`, picks from `folder`
    alone: that release's wheel of that architecture (tools/release/pip_choice.py)."""
    from release import pip_choice
    return [problem for platform in PLATFORMS for problem in pip_choice.problems(folder, platform, versions)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sdist", required=True)
    parser.add_argument("--out", required=True, help="the wheels' folder, made afresh")
    parser.add_argument("--work", help="the builds' folder (default: OUT/../macos-builds)")
    parser.add_argument("--python", action="append", required=True, metavar="3.X=PYTHON[,BIND...]")
    parser.add_argument("--elf", action="append", default=[], metavar="3.X=PATH",
                        help="the Linux interpreter or libpython of a release, as read here (default: PYTHON)")
    parser.add_argument("--metadata-from", action="append", default=[], metavar="DIR")
    args = parser.parse_args()
    pythons = {}
    for item in args.python:
        version, rest = item.split("=", 1)
        python, *binds = rest.split(",")
        pythons[version] = (python, binds)
    elves = {version: as_read_here(python) for version, (python, _) in pythons.items()}
    elves.update(item.split("=", 1) for item in args.elf)
    started = time.monotonic()
    env = {"SOURCE_DATE_EPOCH": os.environ.get("SOURCE_DATE_EPOCH")}
    wheels = build(args.sdist, args.out, pythons, work=args.work, env=env)
    print(f"{len(wheels)} macOS wheels in {time.monotonic() - started:.0f} s")
    results = check(wheels, elves, args.metadata_from)
    work = pathlib.Path(args.work or pathlib.Path(args.out).parent / "macos-builds")
    results.update(check_link_maps(work))
    for path, problems in results.items():
        path = pathlib.Path(path)
        # A link map by its build: 3.12-macos-arm64 sealedset.cpython-312-darwin.so.map
        shown = f"{path.relative_to(work).parts[0]} {path.name}" if work in path.parents else path.name
        print(f"{'FAIL' if problems else 'ok  '} {shown}")
        for problem in problems:
            print(f"     {problem}")
    picked = check_pip_choice(args.out, list(pythons))
    for problem in picked:
        print(f"FAIL {problem}")
    if not picked:
        print(f"ok   pip picks each release's wheel for {', '.join(p.wheel_tag for p in PLATFORMS)}")
    return 1 if picked or any(results.values()) else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as error:
        sys.exit(str(error))
