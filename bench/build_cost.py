"""What building the modules costs: compile seconds per target, from a fresh build's Ninja log.

Configures and builds the package's libraries (with the test-only modules if --tests) for the
running interpreter in a new folder, one job at a time so that each step's time is its own,
then sums the steps of each target (CMakeFiles/<target>.dir/...) as Ninja logged them. Prints
one JSON line: the interpreter, the compiler, and seconds per target and in all.

    python bench/build_cost.py [--tests] [--jobs 1]

Needs cmake and ninja (pip install cmake ninja) and a C++ compiler.
"""

import argparse
import collections
import json
import os
import pathlib
import platform
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support import program  # noqa: E402


def steps(log):
    """(seconds, output) of each step of a .ninja_log (format v5 and later)."""
    for line in pathlib.Path(log).read_text().splitlines()[1:]:
        start, end, _, output, _ = line.split("\t")
        yield (int(end) - int(start)) / 1000, output


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", action="store_true", help="with the test-only modules")
    parser.add_argument("--jobs", type=int, default=1)
    args = parser.parse_args()
    cmake, ninja = program("cmake"), program("ninja")
    with tempfile.TemporaryDirectory() as build:
        subprocess.run([cmake, "-S", str(ROOT), "-B", build, "-G", "Ninja", "--log-level=WARNING",
                        f"-DCMAKE_MAKE_PROGRAM={ninja}", f"-DPython_EXECUTABLE={sys.executable}",
                        f"-DKORVANE_TEST_MODULES={'ON' if args.tests else 'OFF'}"], check=True)
        subprocess.run([cmake, "--build", build, "--", f"-j{args.jobs}"], check=True,
                       stdout=subprocess.DEVNULL)
        per_target = collections.Counter()
        for seconds, output in steps(os.path.join(build, ".ninja_log")):
            parts = output.split("/")
            compiled = "CMakeFiles" in parts[:-1] and parts[parts.index("CMakeFiles") + 1].endswith(".dir")
            target = parts[parts.index("CMakeFiles") + 1][:-len(".dir")] if compiled else "generated and linked"
            per_target[target] += seconds
    print(json.dumps({
        "python": platform.python_version(),
        "compiler": os.environ.get("CXX", "c++"),
        "seconds": {target: round(s, 2) for target, s in sorted(per_target.items())},
        "all": round(sum(per_target.values()), 2),
    }))


if __name__ == "__main__":
    main()
