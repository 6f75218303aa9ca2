"""The Python package around the extension modules: its names, metadata and command line."""

import importlib.metadata
import os
import re
import signal
import subprocess
import sys

import pytest

from support import REPO


def test_import_korvane_loads_no_dependency(run_py):
    done = run_py("""
        import sys, korvane
        print(korvane.__version__, sorted(m for m in ("pandas", "cryptography",
              "korvane.src.utils.unsealer") if m in sys.modules))
    """)
    assert done.stdout.split() == [importlib.metadata.version("korvane"), "[]"]


def test_functions_are_the_extension_modules_own():
    import korvane
    from korvane.src.utils import unsealer

    assert korvane.get_population_density is unsealer.get_population_density
    assert korvane.decrypt_txt_to_df is unsealer.decrypt_txt_to_df
    assert {"get_population_density", "decrypt_txt_to_df", "__version__"} <= set(dir(korvane))
    with pytest.raises(AttributeError, match="'korvane' has no attribute 'pd'"):
        korvane.pd  # noqa: B018


def test_help_shows_the_two_functions_and_the_version_only(run_py):
    done = run_py("""
        import pydoc, korvane
        print(pydoc.render_doc(korvane, renderer=pydoc.plaintext))
    """)
    sections = {}
    for line in done.stdout.splitlines():
        if line and not line.startswith(" "):
            title = sections.setdefault(line, [])
        elif line.strip():
            title.append(line.strip())
    functions = [line.split("(")[0] for line in sections["FUNCTIONS"] if "(" in line]
    assert functions == ["decrypt_txt_to_df", "get_population_density"]
    assert sections["VERSION"] == [importlib.metadata.version("korvane")]
    assert "_Package" not in done.stdout and "__getattr__" not in done.stdout


@pytest.mark.parametrize("access", ["korvane.get_population_density",
                                    "from korvane import get_population_density"])
def test_a_dependencys_import_warning_is_not_attributed_to_korvane(tmp_path, run_py, access):
    # A stand-in for cryptography that warns on import as the real one does on 3.8: about
    # whoever imported it (stacklevel=2).
    stand_in = tmp_path / "stand-in" / "cryptography"
    stand_in.mkdir(parents=True)
    (stand_in / "__init__.py").write_text(
        "import warnings\nwarnings.warn('stand-in deprecated', UserWarning, stacklevel=2)\n")
    (stand_in / "fernet.py").write_text("class Fernet:\n    pass\n")
    done = run_py(f"""
        import os, sys, warnings
        sys.path.insert(0, {str(stand_in.parent)!r})
        import korvane
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            {access if access.startswith("from") else "f = " + access}
        package = os.path.dirname(korvane.__file__)
        print([(w.filename.startswith(package), str(w.message)) for w in caught])
    """)
    assert done.stdout.strip() == "[(False, 'stand-in deprecated')]"


def test_distribution_carries_its_licences():
    dist = importlib.metadata.distribution("korvane")
    files = {f.name for f in dist.files if ".dist-info" in str(f)}
    assert {"LICENSE", "DATA-LICENSES.md"} <= files
    assert dist.metadata["License-Expression"] == "MIT AND CC-BY-4.0 AND CC-BY-3.0-IGO"
    minors = {c.rsplit(".", 1)[1] for c in dist.metadata.get_all("Classifier")
              if c.startswith("Programming Language :: Python :: 3.")}
    assert f"{sys.version_info.minor}" in minors


def korvane_main(tmp_path, *argv):
    return subprocess.run([sys.executable, "-m", "korvane", *argv], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("argv, expected", [
    (["--version"], f"korvane {importlib.metadata.version('korvane')}\n"),
    (["--help"], "usage: python -m korvane"),
    ([], "population density of"),
    (["--year", "1950", "--top", "2"], "densest in 1950:"),
])
def test_command_line(tmp_path, argv, expected):
    done = korvane_main(tmp_path, *argv)
    assert done.returncode == 0, done.stderr
    assert expected in done.stdout


def test_command_line_names_the_years_it_has(tmp_path):
    done = korvane_main(tmp_path, "--year", "1900")
    assert done.returncode == 1 and done.stdout == ""
    assert "no figures for 1900; the data set covers 1950 to" in done.stderr


@pytest.mark.parametrize("top", ["0", "-2", "x", "1.5"])
def test_command_line_takes_only_a_positive_top(tmp_path, top):
    done = korvane_main(tmp_path, "--top", top)
    assert done.returncode == 2 and done.stdout == ""
    assert f"error: argument --top: not a positive integer: '{top}'" in done.stderr


@pytest.mark.skipif(not hasattr(signal, "SIGPIPE"),
                    reason="no SIGPIPE here, whose status a closed pipe's writer ends with")
@pytest.mark.parametrize("argv", [[], ["--help"], ["--version"]])
def test_command_line_ends_quietly_when_its_reader_has_gone(tmp_path, argv):
    # The reader's end is closed before anything is written, as `| head -1` may have it.
    read, write = os.pipe()
    os.close(read)
    try:
        done = subprocess.run([sys.executable, "-W", "ignore", "-m", "korvane", *argv],
                              cwd=tmp_path, stdout=write, stderr=subprocess.PIPE, text=True,
                              timeout=300)
    finally:
        os.close(write)
    assert (done.returncode, done.stderr) == (128 + signal.SIGPIPE, "")


def test_readme_has_no_link_that_breaks_outside_the_source_tree():
    # It is also the package's long description, shown where its relative links lead nowhere.
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    assert re.findall(r"\]\((?!https://)[^)]*\)", readme) == []


def test_readme_python_examples_run_as_written(run_py):
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    blocks = [block.split("```", 1)[0] for block in readme.split("```python\n")[1:]]
    assert blocks
    for block in blocks:
        run_py(block)
