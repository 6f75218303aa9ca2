"""Allocation failures, judged by construction: with any one allocation of an import or a call
failing, every N in turn, our code ends in an exception or the right result, never a crash, and
the next import or call works. The dependencies are stand-ins written with the interpreter's own
C functions (tests/nomemory_gate.py), so that only the interpreter and our libraries run: every
problem the gate reports fails the test, and none is weighed or excused.

tools/checks/nomemory.py sweeps against the real pandas and cryptography; it investigates, it does not
gate. Which faults of its own the interpreter has when memory runs out, which the gate is built
not to meet, `python tests/nomemory_gate.py interpreter-faults` says."""

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from support import REPO

GATE = REPO / "tests" / "nomemory_gate.py"

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                       reason="this interpreter has no _testcapi to fail allocations with"),
    pytest.mark.skipif(not hasattr(os, "fork"), reason="the gate runs each sweep in forked children"),
]

# Each sweep, and what it must have swept: for the calls success, wrong key, malformed key,
# argument errors and each missing global.
SWEEPS = {
    "import-sealedset": ["import korvane.src.utils.sealedset"],
    "import-unsealer": ["import korvane.src.utils.unsealer"],
    "calls": [
        "get_population_density()", "decrypt_txt_to_df(KEY)", "decrypt_txt_to_df(key=KEY)",
        "decrypt_txt_to_df(OTHER_KEY)", "decrypt_txt_to_df(KEY[:20])", "decrypt_txt_to_df()",
        "decrypt_txt_to_df(k=KEY)", "get_population_density(1)",
        *(f"decrypt_txt_to_df(KEY) without {name}" for name in ("Fernet", "data", "pd", "io.StringIO")),
        "get_population_density() without decrypt_txt_to_df",
    ],
}


def run_gate(tmp_path, *argv):
    done = subprocess.run([sys.executable, str(GATE), *argv], cwd=tmp_path, capture_output=True,
                          text=True, timeout=900, env={**os.environ, "PYTHONHASHSEED": "0"})
    assert done.stdout, f"the gate printed nothing ({done.returncode}):\n{done.stderr}"
    return done, json.loads(done.stdout)


@pytest.mark.parametrize("sweep", SWEEPS)
def test_every_failed_allocation_ends_in_an_exception_and_leaves_us_working(tmp_path, sweep):
    done, report = run_gate(tmp_path, sweep)
    problems = {label: s["problems"] for label, s in report.items() if s["problems"]}
    assert problems == {}, json.dumps(problems, indent=1)
    assert set(SWEEPS[sweep]) <= set(report), sorted(report)
    for label, s in report.items():
        # Every N up to the end was tried, and the end was found.
        assert s["allocations"] is not None and s["tried"] == s["allocations"] + 1, (label, s)
        assert s["outcomes"].get("end") == 1, (label, s)
    assert done.returncode == 0, done.stderr
