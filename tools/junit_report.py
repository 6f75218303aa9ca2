"""pytest's outcome as the JUnit XML report it writes (--junitxml) gives it: the counts that the
Wine and emulated runs print at their end, read from the report rather than from pytest's
closing line."""

import xml.etree.ElementTree as ElementTree


def outcome(report):
    """"40 passed, 3 skipped, 1 failed" of the report at `report`; None where pytest wrote none."""
    try:
        root = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    counts = {"tests": 0, "skipped": 0, "failures": 0, "errors": 0}
    for suite in root.iter("testsuite"):
        for key in counts:
            counts[key] += int(suite.get(key, 0))
    passed = counts["tests"] - counts["skipped"] - counts["failures"] - counts["errors"]
    parts = [(passed, "passed"), (counts["skipped"], "skipped"), (counts["failures"], "failed"),
             (counts["errors"], "errors")]
    return ", ".join(f"{count} {word}" for count, word in parts if count) or "no tests ran"
