"""macOS, Apple silicon (macosx_11_0_arm64) and Intel (macosx_10_9_x86_64): a wheel per release
and architecture, cross-built in the Debian root, Zig's Clang (PyPI's ziglang, pinned below)
compiling against the macOS headers it carries and Debian's ld64.lld linking against
libSystem's stubs. Checked from their Mach-O (tools/release/macho.py) and link maps, never run:
no Mac is at hand, so they are not release files (the macos session puts them in
build/macos-wheels/)."""

import os
import pathlib
import re
import subprocess

import debian_root
from failure import Failed
from platforms import MACOS_ARM64, MACOS_X86_64
from release import wheels as release
from targets import ROOT, Target


def zig(python):
    """The zig of the ziglang installed for `python`."""
    done = subprocess.run([str(python), "-c", "import ziglang; print(ziglang.__file__)"],
                          capture_output=True, text=True, check=True)
    return pathlib.Path(done.stdout.strip()).parent / "zig"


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
    raise Failed(f"macos: {python} is no interpreter this machine can read")


def link_map_problems(path):
    """What went into a module besides our objects: nothing but libSystem's stubs."""
    inputs = re.findall(r"^\[\s*\d+\] (.*)$", path.read_text().split("# Sections:")[0], re.M)
    ours = [i for i in inputs if re.match(r"^CMakeFiles/.*\.o$", i)]
    stubs = [i for i in inputs if i.endswith("/lib/libc/darwin/libSystem.tbd")]
    others = sorted(set(inputs) - set(ours) - set(stubs) - {"linker synthesized"})
    return ([f"links in {others}"] if others else []) + \
        ([] if ours and stubs else [f"not a map of our objects and libSystem's stubs: {inputs}"])


class MacOS(Target):
    released = False
    # The compiler with the macOS headers and libSystem stubs, and what macho.py reads with: the
    # Mach-O, the stubs (YAML), the Linux interpreter's exports (ELF) and wheel names.
    requirements = ("ziglang==0.15.2", "macholib==1.16.4", "pyyaml", "pyelftools", "packaging>=20.9")

    def __init__(self, platform):
        self.platform = platform
        self.zig = None  # the session's zig, by prepare()

    def prepare(self, session):
        self.zig = zig(pathlib.Path(session.virtualenv.location, "bin", "python"))

    def defines(self, version):
        return {"KORVANE_ZIG": str(self.zig)}

    def binds(self, version):
        return [str(self.zig.parent)]

    def check(self, session, folder, builds, releases):
        """Each wheel from its Mach-O (macho.py), each release's undefined symbols against its
        Linux interpreter's exports, standing in; the link maps; pip's choice."""
        wheels = sorted(folder.glob(f"*-{self.platform.wheel_tag}.whl"))
        exports = [f"--python={v}={as_read_here(r.python)}" for v, r in releases.items()]
        session.run("python", str(ROOT / "tools" / "release" / "macho.py"), *exports,
                    f"--metadata-from={ROOT / 'dist'}", *map(str, wheels))
        maps = sorted(p for v in releases for p in (builds / f"{v}-{self.platform.name}").rglob("*-darwin.so.map"))
        problems = [f"{path}: {p}" for path in maps for p in link_map_problems(path)]
        if not maps:
            problems.append(f"no link map (<module>.so.map) under {builds}")
        if problems:
            session.error("; ".join(problems))
        release.check_pip_choice(session, folder, self.platform, list(releases))


TARGETS = [MacOS(MACOS_ARM64), MacOS(MACOS_X86_64)]
