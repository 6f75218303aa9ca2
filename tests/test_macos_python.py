"""tools/build/macos_python.py, as the macOS cross build runs it: this interpreter's headers made
into a macOS one's, and a fact nobody compared with macOS's configure stopping it."""

import pathlib
import subprocess
import sys
import sysconfig

import pytest

import support

MACOS_PYTHON = support.tool("build/macos_python")
PYCONFIG = support.tool("build/pyconfig")
# Configured on Linux and tested by no release's public headers: not among REVIEWED.
UNCOMPARED = "HAVE_FORKPTY"

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="the tool reads a Linux interpreter's headers")


@pytest.fixture
def headers(tmp_path):
    """A copy of this interpreter's headers, with its configure-made pyconfig.h as its own."""
    own = pathlib.Path(sysconfig.get_paths()["include"])
    if not (own / "Python.h").exists():
        pytest.skip(f"this interpreter has no headers at {own}")
    PYCONFIG.copy(own, tmp_path / "python", PYCONFIG.configured(own))
    return tmp_path / "python"


def append(path, text):
    with open(path, "a") as file:
        file.write(text)


@pytest.mark.parametrize("change, refusal", [
    (None, None),
    # One the build would read (a public header) and one it would not.
    (("pyport.h", f"#ifdef {UNCOMPARED}\n#endif\n"), UNCOMPARED),
    (("internal/pycore_made_up.h", f"#ifdef {UNCOMPARED}\n#endif\n"), None),
    # The second line of a condition, as 3.8 to 3.10's pyport.h tests DOUBLE_IS_*.
    (("pyport.h", f"#if defined(Py_DEBUG) || \\\n    defined({UNCOMPARED})\n#endif\n"), UNCOMPARED),
    # Debian's stub with its architecture's pyconfig.h gone.
    (("pyconfig.h", "#include <x86_64-linux-gnu/python3.0/pyconfig.h>\n"), "includes the pyconfig.h"),
], ids=["as installed", "uncompared fact", "in internal/", "on a continuation line", "stub alone"])
def test_what_stops_the_macos_headers(headers, tmp_path, change, refusal):
    linux = PYCONFIG.macros(PYCONFIG.configured(headers))
    if change:
        (headers / change[0]).parent.mkdir(exist_ok=True)
        if change[0] == "pyconfig.h":
            (headers / change[0]).write_text(change[1])
        else:
            append(headers / change[0], change[1])
    done = subprocess.run([sys.executable, str(support.REPO / "tools" / "build" / "macos_python.py"),
                           "--headers", str(headers), "--out", str(tmp_path / "out")],
                          capture_output=True, text=True)
    made = tmp_path / "out" / "include" / "pyconfig.h"
    if refusal:
        assert done.returncode == 1 and refusal in done.stderr, done.stderr
        assert not made.exists()
        return
    assert done.returncode == 0, done.stderr
    # What Linux defines, but what macOS's configure leaves undefined.
    defined = {name: value for name, value in PYCONFIG.macros(made.read_text()).items() if value is not None}
    assert defined == {name: value for name, value in linux.items()
                       if value is not None and name not in MACOS_PYTHON.DARWIN}
