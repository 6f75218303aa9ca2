"""The test command's own behaviour: a tool that fails in one session ends that session alone,
whether sessions run one at a time or side by side. Needs nox, which the suite's venvs lack:
the tooling session runs it."""

import subprocess
import sys
import textwrap

import pytest

from support import REPO

nox = pytest.importorskip("nox")

# Two sessions: the first calls a real tool in-process, which fails (the macOS wheels' step that
# finds an interpreter, given none), or meets something this machine lacks.
NOXFILE = """
import sys
sys.path.insert(0, {tools!r})
import nox
from failure import Unavailable, ends_session_alone
from targets import macos

nox.options.sessions = ["first", "second"]

@nox.session(python=False)
@ends_session_alone(required="TEST_REQUIRED")
def first(session):
    {step}

@nox.session(python=False)
def second(session):
    session.log("second ran")
"""
STEPS = {
    "tool fails": ("macos.as_read_here('/nowhere/python')", {}, "aborted"),
    "missing here": ("raise Unavailable('no emulator')", {}, "skipped"),
    "missing, required": ("raise Unavailable('no emulator')", {"TEST_REQUIRED": "1"}, "aborted"),
}


@pytest.mark.parametrize("jobs", [[], ["--parallel", "2"]], ids=["one at a time", "side by side"])
@pytest.mark.parametrize("step, env, outcome", STEPS.values(), ids=STEPS.keys())
def test_a_failing_tool_ends_its_session_alone(tmp_path, monkeypatch, step, env, outcome, jobs):
    (tmp_path / "noxfile.py").write_text(NOXFILE.format(tools=str(REPO / "tools"), step=step))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    done = subprocess.run([sys.executable, "-m", "nox", "--no-venv", *jobs], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    log = done.stdout + done.stderr
    assert "second ran" in log
    assert f"* first: {outcome}" in log and "* second: success" in log
    assert done.returncode == (1 if outcome == "aborted" else 0)
