"""The suite's test-only native builds (tests/native: the frametest and mismatched sealedset
modules and the embedding program) cross-built for Windows x64 as the shipped modules are, for
the suite under Wine, which has no compiler: it finds them through KORVANE_TEST_BUILD.

    python3 tools/windows/test_builds.py --version 3.12 --cmake CMAKE --ninja NINJA

writes build/windows/3.12/tests/, laid out as the suite's own Linux test build (frametest/,
mismatch/, embed/). It needs what the shipped modules' cross build of that release made first
(build/windows/3.12/python and opcodes.hpp: the windows and windows-run nox sessions), and runs
CMake in the Debian unstable root (tools/debian_root.py), whose interpreter runs the generators.
"""

import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
ROOT_PYTHON = "/usr/bin/python3.13"


def outputs(version, build):
    """What the build must leave, by the path the suite loads it from."""
    suffix = f".cp{version.replace('.', '')}-win_amd64.pyd"
    return [build / "frametest" / f"frametest{suffix}", build / "mismatch" / f"sealedset{suffix}",
            build / "embed" / "embed.exe"]


def in_root(*args):
    """Runs `args` in the Debian root with the checkout bound in."""
    command = [sys.executable, str(TOOLS / "debian_root.py"), "run", f"--bind={ROOT}", "--", *args]
    if subprocess.run(command).returncode:
        sys.exit(f"test_builds: failed: {' '.join(map(str, args))}")


def build(version, tools, run=in_root, python=ROOT_PYTHON):
    """build/windows/<version>/tests/, the test-only builds for CPython `version` for Windows, made
    or brought up to date; its path. `tools` holds the paths of "cmake" and "ninja"; `run` runs a
    command in the Debian root."""
    out = ROOT / "build" / "windows" / version
    windows_python, opcodes = out / "python", out / "opcodes.hpp"
    if not (windows_python / "include").is_dir() or not opcodes.is_file():
        sys.exit(f"test_builds: {windows_python} and {opcodes} are made by the modules' cross build "
                 f"of {version} first (nox -s windows)")
    tests = out / "tests"
    # Configured each time: a no-op when nothing changed, and the options never go stale.
    run(tools["cmake"], "-S", str(ROOT), "-B", str(tests), "-G", "Ninja", "--log-level=WARNING",
        f"-DCMAKE_MAKE_PROGRAM={tools['ninja']}",
        f"-DCMAKE_TOOLCHAIN_FILE={TOOLS / 'windows' / 'mingw-w64-x86_64.cmake'}",
        f"-DKORVANE_WINDOWS_PYTHON={windows_python}", "-DCMAKE_BUILD_TYPE=Release",
        f"-DKORVANE_OPCODES={opcodes}", "-DKORVANE_WERROR=ON", "-DKORVANE_TEST_MODULES=ON",
        f"-DPython_EXECUTABLE={python}")
    run(tools["cmake"], "--build", str(tests))
    missing = [str(path) for path in outputs(version, tests) if not path.is_file()]
    if missing:
        sys.exit(f"test_builds: the build of {version} left no {', '.join(missing)}")
    return tests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True, help="the release, 3.X")
    parser.add_argument("--cmake", required=True, help="CMake, by a path the Debian root runs")
    parser.add_argument("--ninja", required=True, help="Ninja, by a path the Debian root runs")
    args = parser.parse_args()
    print(build(args.version, {"cmake": args.cmake, "ninja": args.ninja}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
