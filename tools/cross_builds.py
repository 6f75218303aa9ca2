"""The suite's test-only native builds (tests/native: the frametest and mismatched sealedset
modules and the embedding program) cross-built for Windows x64 as the shipped modules are, for
the suite under Wine, which has no compiler: it finds them through KORVANE_TEST_BUILD.

    python3 tools/cross_builds.py --python PYTHON3.12 --cmake CMAKE --ninja NINJA

writes build/windows/3.12/tests/, laid out as the suite's own Linux test build (frametest/,
mismatch/, embed/), with CMake in the Debian unstable root (tools/debian_root.py), where the
cross compiler is. PYTHON, a Linux interpreter of the release built for, runs the generators,
and its headers become the Windows ones (tools/build/windows_python.cmake), as in a wheel's
build.
"""

import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"
sys.path.insert(0, str(TOOLS))
import debian_root  # noqa: E402


def outputs(version, build):
    """What the build must leave, by the path the suite loads it from."""
    suffix = f".cp{version.replace('.', '')}-win_amd64.pyd"
    return [build / "frametest" / f"frametest{suffix}", build / "mismatch" / f"sealedset{suffix}",
            build / "embed" / "embed.exe"]


def run_in_root(*args, binds=()):
    """Runs `args` in the Debian root with the checkout and `binds` bound in."""
    if subprocess.run(debian_root.command(args, binds)).returncode:
        sys.exit(f"test_builds: failed: {' '.join(map(str, args))}")


def version_of(python, binds=()):
    command = [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]
    done = subprocess.run(debian_root.command(command, binds), capture_output=True, text=True, check=True)
    return done.stdout.strip()


def build(python, tools, binds=()):
    """build/windows/<X.Y>/tests/ for the release of `python` (a Linux interpreter, run in the
    root with `binds` bound in), made or brought up to date; its path. `tools` holds the paths of
    "cmake" and "ninja"."""
    version = version_of(python, binds)
    tests = ROOT / "build" / "windows" / version / "tests"
    # Configured each time: a no-op when nothing changed, and the options never go stale.
    run_in_root(tools["cmake"], "-S", ROOT, "-B", tests, "-G", "Ninja", "--log-level=WARNING",
            f"-DCMAKE_MAKE_PROGRAM={tools['ninja']}",
            f"-DCMAKE_TOOLCHAIN_FILE={TOOLS / 'windows' / 'mingw-w64-x86_64.cmake'}",
            "-DCMAKE_BUILD_TYPE=Release", "-DKORVANE_WERROR=ON", "-DKORVANE_TEST_MODULES=ON",
            f"-DPython_EXECUTABLE={python}", binds=binds)
    run_in_root(tools["cmake"], "--build", tests, binds=binds)
    missing = [str(path) for path in outputs(version, tests) if not path.is_file()]
    if missing:
        sys.exit(f"test_builds: the build of {version} left no {', '.join(missing)}")
    return tests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", required=True, help="a Linux interpreter of the release")
    parser.add_argument("--bind", action="append", default=[],
                        help="a folder the interpreter needs in the root (its installation)")
    parser.add_argument("--cmake", required=True, help="CMake, by a path the Debian root runs")
    parser.add_argument("--ninja", required=True, help="Ninja, by a path the Debian root runs")
    args = parser.parse_args()
    print(build(args.python, {"cmake": args.cmake, "ninja": args.ninja}, args.bind))
    return 0


if __name__ == "__main__":
    sys.exit(main())
