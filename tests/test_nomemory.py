"""Allocation failures, judged by construction: with any one allocation of an import or a call
failing, every N in turn, our code ends in an exception or the right result, never a crash, and
the next import or call works. The dependencies are stand-ins written with the interpreter's own
C functions (tests/nomemory_gate.py), so that only the interpreter and our libraries run: every
problem the gate reports fails the test, and none is weighed or excused.

tools/nomemory.py sweeps against the real pandas and cryptography; it investigates, it does not
gate."""

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from conftest import GATE_NOTES, REPO

GATE = REPO / "tests" / "nomemory_gate.py"

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                       reason="this interpreter has no _testcapi to fail allocations with"),
    pytest.mark.skipif(not hasattr(os, "fork"), reason="the gate runs each sweep in forked children"),
]

SWEEPS = ["import-sealedset", "import-unsealer", "calls"]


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
    for label, s in report.items():
        # Every N up to the end was tried, and the end was found.
        assert s["allocations"] is not None and s["tried"] == s["allocations"] + 1, (label, s)
        assert s["outcomes"].get("end") == 1, (label, s)
    assert done.returncode == 0, done.stderr


def test_the_gate_covers_every_path():
    """Success, wrong key, malformed key, argument errors and each missing global."""
    import nomemory_gate  # beside this file, as conftest is

    labels = set(nomemory_gate.CALLS)
    for name in ("Fernet", "data", "pd", "decrypt_txt_to_df", "io.StringIO"):
        assert any(label.endswith(f"without {name}") for label in labels), name
    for path in ("get_population_density()", "decrypt_txt_to_df(KEY)", "decrypt_txt_to_df(key=KEY)",
                 "decrypt_txt_to_df(OTHER_KEY)", "decrypt_txt_to_df(KEY[:20])", "decrypt_txt_to_df()",
                 "decrypt_txt_to_df(k=KEY)", "get_population_density(1)"):
        assert path in labels, path


def test_the_interpreter_faults_the_gate_avoids_are_reproduced_in_plain_python(tmp_path, request):
    """The interpreter's own faults under allocation failure, each reproduced without korvane.
    The gate excuses none: it is built so that its sweeps do not meet them (and the frame works
    around the one our import meets on 3.13.0). Which ones this interpreter has is said once at
    the end of the run, for whoever changes how the gate is built."""
    done, found = run_gate(tmp_path, "interpreter-faults")
    assert done.returncode == 0, done.stderr
    assert sorted(found) == ["function_drops_code", "lost_exception", "setdefault_breaks_dict"]
    assert all(isinstance(present, bool) for present in found.values()), found
    present = [name for name, yes in found.items() if yes]
    if present:
        import nomemory_gate

        version = ".".join(map(str, sys.version_info[:3]))
        request.config.stash.setdefault(GATE_NOTES, []).extend([
            f"CPython {version} has faults of its own when memory runs out; the gate's sweeps "
            "are built not to meet them, so they fail no test:",
            *(f"- {nomemory_gate.IN_PLAIN_WORDS[name]} ({name})" for name in present)])
