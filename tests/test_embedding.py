"""A program that embeds the interpreter: import and call, finalise, initialise, and again."""

import os
import pathlib
import subprocess
import sys

import pytest

from support import library

# Each run initialises, imports, calls and finalises; what a run leaves behind would show by
# the last, clean under the sanitizers too (nox -s sanitize).
RUNS = 40


@pytest.fixture(scope="module")
def embed(test_build):
    program = test_build / "embed" / ("embed.exe" if os.name == "nt" else "embed")
    if not program.exists():
        pytest.skip("no libpython to embed for this interpreter (CMake found no Development.Embed)")
    return program


def test_import_and_call_after_restarts(embed, tmp_path):
    site = pathlib.Path(library("unsealer")).parents[3]  # .../korvane/src/utils/unsealer.so
    # The program is not a venv's python: it finds the standard library from the interpreter's
    # home. The sanitizer settings of the suite (LD_PRELOAD, ASAN_OPTIONS) are passed on.
    env = {**os.environ, "PYTHONHOME": sys.base_prefix}
    env.pop("PYTHONPATH", None)
    if os.name == "nt":
        # Windows finds the interpreter's DLL for the program on PATH; the DLL finds the standard
        # library beside itself (the embeddable package's ._pth file says where, from there).
        env["PATH"] = os.pathsep.join([sys.base_prefix, env.get("PATH", "")])
    done = subprocess.run([str(embed), str(site), str(RUNS)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}:\n{done.stdout}\n{done.stderr}"
    assert done.stdout.strip() == f"{RUNS} runs"


def test_import_needs_no_exit_function(run_py):
    # The runtime has a fixed number of exit functions, which an embedding program may have
    # used up: a no-op of its own fills them, and the modules import and work all the same.
    done = run_py("""
        import ctypes
        ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
        noop = ctypes.cast(ctypes.pythonapi.Py_IsInitialized, ctypes.c_void_p)
        while ctypes.pythonapi.Py_AtExit(noop) == 0:
            pass
        from korvane.src.utils import unsealer
        print(type(unsealer.get_population_density()).__name__)
    """)
    assert done.stdout.strip() == "DataFrame"
