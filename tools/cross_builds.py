"""The suite's test-only native builds (tests/native: the frametest and mismatched sealedset
modules and the embedding program) cross-built for another platform as the shipped modules are,
for a suite run where there is no compiler (Windows x64 under Wine, Linux aarch64 under
emulation): it finds them through KORVANE_TEST_BUILD.

    python3 tools/cross_builds.py --python PYTHON3.12 --cmake CMAKE --ninja NINJA [--platform windows-x86_64]

writes build/windows-x86_64/3.12/tests/ (build/<platform>/3.12/tests/ for another platform), laid out
as the suite's own Linux test build (frametest/, mismatch/, embed/), with CMake in the Debian
unstable root (tools/debian_root.py), where the cross compilers are. PYTHON, a Linux interpreter
of the release built for, runs the generators; for Windows its headers become the Windows ones
(tools/build/windows_python.cmake), as in a wheel's build.
"""

import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"
sys.path.insert(0, str(TOOLS))
import debian_root  # noqa: E402
from failure import Failed  # noqa: E402
from platforms import LINUX_AARCH64, WINDOWS_X86_64  # noqa: E402

PLATFORMS = {platform.name: platform for platform in (WINDOWS_X86_64, LINUX_AARCH64)}


def folder(platform, version):
    """Where the test build of `version` for `platform` goes by default."""
    return ROOT / "build" / platform.name / version / "tests"


def outputs(version, build, platform=WINDOWS_X86_64):
    """What the build must leave, by the path the suite loads it from."""
    program = "embed" + platform.program_suffix
    return [build / "frametest" / platform.module_file("frametest", version),
            build / "mismatch" / platform.module_file("sealedset", version),
            build / "embed" / program]


def run_in_root(*args, binds=()):
    """Runs `args` in the Debian root with the checkout and `binds` bound in."""
    if subprocess.run(debian_root.command(args, binds)).returncode:
        raise Failed(f"cross_builds: failed: {' '.join(map(str, args))}")


def version_of(python, binds=()):
    command = [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]
    done = subprocess.run(debian_root.command(command, binds), capture_output=True, text=True, check=True)
    return done.stdout.strip()


def build(python, tools, binds=(), platform=WINDOWS_X86_64, out=None, defines=None):
    """The test build for the release of `python` (a Linux interpreter, run in the root with
    `binds` bound in) and `platform`, in `out` (default: folder()), made or brought up to date;
    its path. `tools` holds the paths of "cmake" and "ninja"; `defines`, the platform's own
    CMake settings ({name: value}: where the target's headers and libraries are)."""
    version = version_of(python, binds)
    tests = pathlib.Path(out) if out else folder(platform, version)
    # Configured each time: a no-op when nothing changed, and the options never go stale.
    run_in_root(tools["cmake"], "-S", ROOT, "-B", tests, "-G", "Ninja", "--log-level=WARNING",
                f"-DCMAKE_MAKE_PROGRAM={tools['ninja']}",
                f"-DCMAKE_TOOLCHAIN_FILE={platform.toolchain_file()}",
                "-DCMAKE_BUILD_TYPE=Release", "-DKORVANE_WERROR=ON", "-DKORVANE_TEST_MODULES=ON",
                f"-DPython_EXECUTABLE={python}",
                *(f"-D{name}={value}" for name, value in (defines or {}).items()), binds=binds)
    run_in_root(tools["cmake"], "--build", tests, binds=binds)
    missing = [str(path) for path in outputs(version, tests, platform) if not path.is_file()]
    if missing:
        raise Failed(f"cross_builds: the build of {version} for {platform.name} left no {', '.join(missing)}")
    return tests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", required=True, help="a Linux interpreter of the release")
    parser.add_argument("--bind", action="append", default=[],
                        help="a folder the interpreter needs in the root (its installation)")
    parser.add_argument("--cmake", required=True, help="CMake, by a path the Debian root runs")
    parser.add_argument("--ninja", required=True, help="Ninja, by a path the Debian root runs")
    parser.add_argument("--platform", choices=sorted(PLATFORMS), default=WINDOWS_X86_64.name)
    parser.add_argument("--define", action="append", default=[], metavar="NAME=VALUE",
                        help="a CMake setting of the platform's (repeatable)")
    parser.add_argument("--out", help="the build folder (default: build/<platform>/<X.Y>/tests)")
    args = parser.parse_args()
    defines = dict(item.split("=", 1) for item in args.define)
    print(build(args.python, {"cmake": args.cmake, "ninja": args.ninja}, args.bind,
                PLATFORMS[args.platform], args.out, defines))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as error:
        sys.exit(str(error))
