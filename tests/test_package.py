"""The Python package around the extension modules: its names, metadata and command line."""

import importlib.metadata
import os
import re
import signal
import subprocess
import sys

import pytest

from support import BY_VERSION, REPO, SUPPORTED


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
    assert {"LICENSE", "DATA-LICENSES.md", "RUNTIME-LICENSES.md"} <= files
    assert dist.metadata["License-Expression"] == "MIT AND CC-BY-4.0 AND CC-BY-3.0-IGO"
    minors = {c.rsplit(".", 1)[1] for c in dist.metadata.get_all("Classifier")
              if c.startswith("Programming Language :: Python :: 3.")}
    assert f"{sys.version_info.minor}" in minors


def korvane_main(tmp_path, *argv, env=None):
    return subprocess.run([sys.executable, "-m", "korvane", *argv], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300,
                          env=None if env is None else {**os.environ, **env})


@pytest.mark.parametrize("argv, expected", [
    (["--version"], f"korvane {importlib.metadata.version('korvane')}\n"),
    # The command by the name it was typed with: python3, python, python3.12, python.exe.
    (["--help"], f"usage: {os.path.basename(sys.executable)} -m korvane [-h]"),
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
    # 141, as SIGPIPE ends a writer; Windows, which has no SIGPIPE, gets the same status.
    assert (done.returncode, done.stderr) == (128 + getattr(signal, "SIGPIPE", 13), "")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a device that is always full")
def test_command_line_reports_an_output_it_cannot_write_in_one_line(tmp_path):
    with open("/dev/full", "w") as full:
        # Without warnings: on 3.8 cryptography warns at import that its support is deprecated.
        done = subprocess.run([sys.executable, "-W", "ignore", "-m", "korvane"], cwd=tmp_path,
                              stdout=full, stderr=subprocess.PIPE, text=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"{os.path.basename(sys.executable)} -m korvane: cannot write the output: "
        "No space left on device"]


@pytest.mark.parametrize("encoding", ["ascii", "cp1251", "cp932"])
def test_command_line_writes_what_its_output_encoding_cannot_carry_as_escapes(tmp_path, encoding):
    # "²" in every summary, "é" and "ç" among the places (Réunion, Curaçao) of 2000.
    def output(io_encoding):
        done = subprocess.run([sys.executable, "-m", "korvane", "--year", "2000", "--top", "60"],
                              cwd=tmp_path, capture_output=True, timeout=300,
                              env={**os.environ, "PYTHONIOENCODING": io_encoding})
        assert done.returncode == 0, done.stderr
        return done.stdout.replace(b"\r\n", b"\n")  # Windows writes CRLF to a pipe

    whole = output("utf-8").decode("utf-8")
    assert "é" in whole and "²" in whole
    assert output(encoding) == whole.encode(encoding, errors="backslashreplace")


def test_the_supported_releases_are_those_of_pyproject_everywhere():
    # pyproject.toml's classifiers list the supported releases; everything else that names
    # them follows (the noxfile and the build read them there) or is checked here. A range in
    # the docs from the first release to one past 3.11 (where the file names change their
    # separator) is the supported range, and must end at the last release.
    assert SUPPORTED == sorted(SUPPORTED, key=lambda v: int(v.split(".")[1]))
    pyproject = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    assert f'requires-python = ">={SUPPORTED[0]}"' in pyproject
    assert [f"3.{minor}" for _, minor in sorted(BY_VERSION)] == SUPPORTED
    workflow = (REPO / ".github" / "workflows" / "wheels.yml").read_text(encoding="utf-8")
    tags = {f"3.{tag[3:]}" for tag in re.findall(r"\bcp3\d+(?=-\*)", workflow)}
    assert sorted(tags, key=SUPPORTED.index) == SUPPORTED
    for doc in ("README.md", "CONTRIBUTING.md", ".github/workflows/wheels.yml", ".ci/run"):
        if not (REPO / doc).exists():  # .ci/ stays out of the sdist
            continue
        text = " ".join((REPO / doc).read_text(encoding="utf-8").split())
        ranges = re.findall(rf"\b{re.escape(SUPPORTED[0])} to (3\.\d+)", text)
        assert [r for r in ranges if int(r.split(".")[1]) > 11 and r != SUPPORTED[-1]] == [], doc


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
