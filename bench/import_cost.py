"""What importing sealedset costs against a plain Python module holding the same token.

Each round imports `korvane.src.utils.sealedset` and `plainkorvane.sealedset` (the token as a
bytes literal, compiled to cached bytecode beforehand) in a fresh interpreter each, in
alternating order, the parent packages imported first; the child times the import statement
alone. Prints one JSON line: the interpreter, the token's size, the median import times and the
median of the per-round ratios ours / plain.

    python bench/import_cost.py [--rounds 21] [--token PATH]

`--token` names the token the installed korvane was built with (default: the shipped one), for
measuring a reseal: build with `-Ccmake.define.KORVANE_TOKEN=PATH` first.
"""

import argparse
import json
import pathlib
import platform
import statistics
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import bench_modules as bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--token", type=pathlib.Path, default=bench.TOKEN)
    args = parser.parse_args()
    bench.TOKEN = args.token
    with tempfile.TemporaryDirectory() as scratch:
        bench.make_plain(scratch)
        times = {bench.OURS: [], bench.PLAIN: []}
        for turn in range(args.rounds):
            order = (bench.OURS, bench.PLAIN) if turn % 2 == 0 else (bench.PLAIN, bench.OURS)
            for parent in order:
                code = bench.IMPORT_CHILD.format(scratch=scratch, parent=parent)
                times[parent].append(float(bench.child(code, scratch, "import")))
    ours, plain = times[bench.OURS], times[bench.PLAIN]
    print(json.dumps({
        "python": platform.python_version() + ("d" if hasattr(sys, "gettotalrefcount") else ""),
        "token_bytes": args.token.stat().st_size,
        "ours_ms": round(statistics.median(ours) * 1e3, 3),
        "plain_ms": round(statistics.median(plain) * 1e3, 3),
        "ratio": round(statistics.median(a / b for a, b in zip(ours, plain)), 2),
    }))


if __name__ == "__main__":
    main()
