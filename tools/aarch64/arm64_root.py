"""Debian's arm64 CPython, unpacked beside this machine's files and run under user-mode
emulation: the interpreters the suite runs on for Linux aarch64.

    python3 tools/aarch64/arm64_root.py ensure          # make the roots unless made
    python3 tools/aarch64/arm64_root.py launcher 3.14   # the path of 3.14's launcher

Each root is unpacked by mmdebstrap's extract variant from Debian's arm64 packages: nothing in
it is run while it is made (no maintainer script: qemu-user's would register binfmt handlers
in this machine's kernel, which is shared), and nothing is registered anywhere. What those
scripts do that the emulated interpreters need, their standard library's byte code, is done
natively (compile_standard_library). A launcher in the root runs the root's own dynamic
loader under the root's qemu-aarch64 on the interpreter, with the root's libraries, so that
the interpreter's sys.executable is a program this machine can start: venvs, subprocesses and
pip all work as on an aarch64 machine.

Debian unstable carries 3.13, 3.14 and 3.15 (and qemu-user); Debian 12 carries 3.11. The roots
live under ~/.cache/korvane (or $KORVANE_ARM64_ROOT, a folder for both), stamped with their
package lists, and are made again when a list changes. Making one needs root (mmdebstrap,
installed with apt-get when missing) and Debian's mirror, about 15 s each.
"""

import argparse
import os
import pathlib
import shutil
import stat
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import debian_root  # noqa: E402
from failure import Failed, Unavailable  # noqa: E402
sys.path.insert(0, str(HERE.parent / "build"))
import pyconfig  # noqa: E402

FOLDER = pathlib.Path(os.environ.get(
    "KORVANE_ARM64_ROOT", pathlib.Path.home() / ".cache" / "korvane" / "arm64"))
TRIPLE = "aarch64-linux-gnu"


def python_packages(version):
    # The headers and libpython for the builds; the venv module's wheels of pip and setuptools.
    return [f"python{version}", f"python{version}-venv", f"libpython{version}-dev"]


# Suite -> (the releases it carries, its packages). libstdc++6: numpy's and pandas' wheels need
# it; qemu-user: the emulator, this machine's (amd64) static build, taken from unstable for
# every root.
SUITES = {
    "unstable": (debian_root.UNSTABLE_RELEASES,
                 [*(p for v in debian_root.UNSTABLE_RELEASES for p in python_packages(v)),
                  "libstdc++6", "qemu-user:amd64"]),
    "bookworm": (("3.11",), [*python_packages("3.11"), "libstdc++6"]),
}
# How each root is unpacked (mmdebstrap's variant and architectures): extract, the packages and
# their dependencies unpacked, nothing configured or run; amd64 too where qemu-user, this
# machine's program, is among them.
MADE_AS = {suite: ("extract", ("arm64", "amd64") if "qemu-user:amd64" in packages else ("arm64",))
           for suite, (_, packages) in SUITES.items()}
# The releases by the suite that has them.
RELEASES = {version: suite for suite, (versions, _) in SUITES.items() for version in versions}


def root_of(suite, folder=FOLDER):
    return pathlib.Path(folder) / f"debian-{suite}-arm64"


def stamp_text(suite):
    return debian_root.stamp_of(suite, SUITES[suite][1], *MADE_AS[suite])


def made(suite, folder=FOLDER):
    return debian_root.made(root_of(suite, folder), stamp_text(suite))


def only_aarch64_emulator(partial):
    """qemu-user brings an emulator for every architecture, 17 MB each: only aarch64's is used."""
    for other in (partial / "usr" / "bin").glob("qemu-*"):
        if other.name != "qemu-aarch64":
            other.unlink()


def ensure(suites=("unstable",), folder=FOLDER, mirror=None):
    """Makes each root of `suites` unless it is made; raises Unavailable where it cannot."""
    for suite in suites:
        debian_root.make(root_of(suite, folder), suite, SUITES[suite][1], mirror, *MADE_AS[suite],
                         finish=only_aarch64_emulator)


def compile_standard_library(version, folder=FOLDER):
    """What installing the root's python`version` would have done, had its maintainer scripts
    run: its standard library compiled to byte code. Natively, by the Debian root's x86-64
    interpreter of the same release, as byte code is the same on every architecture. Without
    it every emulated interpreter compiles each module it imports from source, at every start:
    half of what an emulated import of pandas took. Raises Failed where it cannot."""
    library = root_of(RELEASES[version], folder) / "usr" / "lib" / f"python{version}"
    done = subprocess.run(debian_root.command(
        [f"/usr/bin/python{version}", "-m", "compileall", "-q", "-j", "0", library], [library]),
        capture_output=True, text=True)
    if done.returncode:
        raise Failed(f"could not compile {library} to byte code:\n{done.stdout}{done.stderr}")


def emulator(folder=FOLDER):
    """qemu-aarch64 of the unstable root, checked to run here."""
    qemu = root_of("unstable", folder) / "usr" / "bin" / "qemu-aarch64"
    done = subprocess.run([str(qemu), "-version"], capture_output=True, text=True) \
        if qemu.exists() else None
    if done is None or done.returncode:
        raise Unavailable(f"{qemu} does not run here: {done.stderr.strip() if done else 'missing'}")
    return qemu


def launcher(version, folder=FOLDER):
    """The program that runs the root's python`version` under emulation (written on first use):
    the root's own loader and libraries, the launcher's path as argv[0], so that a venv made
    from it (a link to it) is found as a venv."""
    root = root_of(RELEASES[version], folder)
    lib = root / "usr" / "lib" / TRIPLE
    python = root / "usr" / "bin" / f"python{version}"
    if not python.exists():
        raise Unavailable(f"{root} has no python{version}: make it with '{__file__} ensure'")
    path = root / "usr" / "bin" / f"emulated-python{version}"
    text = "\n".join([
        "#!/bin/sh",
        "# Written by tools/aarch64/arm64_root.py: this python under user-mode emulation.",
        f'exec "{emulator(folder)}" "{lib / "ld-linux-aarch64.so.1"}" --library-path "{lib}" '
        f'--argv0 "$0" "{python}" "$@"', ""])
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def headers(version, folder=FOLDER):
    """The include folder of the root's python`version`, as an installed CPython has it (its own
    pyconfig.h beside Python.h; Debian's is a wrapper that picks one by architecture from a
    folder that also holds the root's C library headers), made on first use; None where no
    root carries that release."""
    suite = RELEASES.get(version)
    if suite is None or not made(suite, folder):
        return None
    root = root_of(suite, folder)
    include = root / "korvane-include" / f"python{version}"
    if not (include / "Python.h").exists():
        partial = include.with_name(include.name + ".partial")
        shutil.rmtree(partial, ignore_errors=True)
        release = root / "usr" / "include" / f"python{version}"
        pyconfig.copy(release, partial, pyconfig.configured(release, TRIPLE))
        partial.rename(include)
    return include


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("ensure", help="make the roots unless made")
    make.add_argument("--suite", action="append", choices=sorted(SUITES),
                      help="the roots to make (default: unstable)")
    make.add_argument("--mirror", help="the Debian mirror (default: the one apt uses here)")
    show = commands.add_parser("launcher", help="print the launcher of a release")
    show.add_argument("version", choices=sorted(RELEASES))
    args = parser.parse_args()
    try:
        if args.command == "ensure":
            ensure(args.suite or ["unstable"], mirror=args.mirror)
        else:
            print(launcher(args.version))
    except Failed as error:
        sys.exit(f"arm64_root: {error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
