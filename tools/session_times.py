"""The minutes of each session of a nox run, from nox's own JSON report (nox --report FILE).

    python3 tools/session_times.py REPORT
"""

import json
import sys


def table(report):
    """A Markdown table of every session, its outcome and its minutes, slowest first, and their
    sum: the figures CONTRIBUTING.md keeps. Sessions run side by side, so the sum is more than
    the run's own minutes, which .ci/run prints after it."""
    sessions = sorted(report["sessions"], key=lambda s: -(s.get("duration") or 0))
    lines = ["| session | result | minutes |", "|---|---|---:|"]
    # A parametrized session by its full name, tests(3.12), as nox lists it.
    lines += [f"| {(s.get('signatures') or [s['name']])[0]} | {s['result']} | {(s.get('duration') or 0) / 60:.1f} |"
              for s in sessions]
    total = sum(s.get("duration") or 0 for s in sessions)
    lines.append(f"| all {len(sessions)}, added up | | {total / 60:.1f} |")
    return "\n".join(lines)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as file:
        print(table(json.load(file)))
