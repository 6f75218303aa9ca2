"""Shared fixtures: the installed package, test-only native builds and fresh interpreters. What
the tests share besides fixtures is in support.py."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import (CSV, REPO, SANITIZED, SWITCHES, frametest_path, load_frametest,
                     program, test_build_folder)


def pytest_collection_modifyitems(items):
    # Selectable with -m "not build" where no compiler is at hand, as when testing a wheel.
    for item in items:
        if "test_build" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.build)


@pytest.fixture(scope="session")
def csv_file():
    """The data set in plain text, which stays in the repository: an sdist has only the token."""
    if not CSV.exists():
        pytest.skip(f"{CSV.name} is absent: an sdist ships only the sealed token")
    return CSV


@pytest.fixture(scope="session")
def test_build():
    """Directory of the test-only extension modules, built for this interpreter; or built
    beforehand, where KORVANE_TEST_BUILD names it (the suite under Wine has no compiler:
    tools/cross_builds.py)."""
    prebuilt = os.environ.get("KORVANE_TEST_BUILD")
    if prebuilt:
        build = pathlib.Path(prebuilt)
        if not frametest_path(build).exists():
            pytest.fail(f"KORVANE_TEST_BUILD={prebuilt} has no {frametest_path(build).name}: "
                        "not a test build for this interpreter")
        return build

    def tool(name):
        found = program(name)
        if not found:
            pytest.fail(f"{name} is needed to build the test-only modules (pip install {name})")
        return found

    if os.name == "nt" and not any(map(shutil.which, (os.environ.get("CXX", "cl"), "cl", "g++"))):
        pytest.skip("no C++ compiler on PATH (MSVC's cl or MinGW-w64's g++) to build the test-only modules")
    build = test_build_folder()
    configure = [
        tool("cmake"), "-S", str(REPO), "-B", str(build), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DKORVANE_TEST_MODULES=ON",
        "-DKORVANE_WERROR=ON",
        f"-DKORVANE_SANITIZE={'ON' if SANITIZED else 'OFF'}",
    ]
    with one_at_a_time(build.with_name(f"{build.name}.lock")):
        for command in (configure, [tool("cmake"), "--build", str(build)]):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode:
                pytest.fail(f"test build failed:\n{done.stdout}\n{done.stderr}")
    return build


@contextlib.contextmanager
def one_at_a_time(path):
    """Held by one process at a time: pytest-xdist's workers share one build directory, which
    the first builds and the others then find up to date."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a+b") as file:
        if os.name == "nt":
            import msvcrt
            while True:
                try:
                    msvcrt.locking(file.fileno(), msvcrt.LK_LOCK, 1)
                    break
                except OSError:  # still held after ten seconds of trying
                    pass
            try:
                yield
            finally:
                msvcrt.locking(file.fileno(), msvcrt.LK_UNLCK, 1)
        else:
            import fcntl
            fcntl.flock(file, fcntl.LOCK_EX)
            try:
                yield
            finally:
                fcntl.flock(file, fcntl.LOCK_UN)


@pytest.fixture(scope="module")
def ft(test_build):
    return load_frametest(test_build)


@pytest.fixture(scope="session")
def switches():
    """What the libraries built for this interpreter decided by its version (the path
    separator, compressed constant tables, ...): support.BY_VERSION's row for it."""
    return SWITCHES


@pytest.fixture(scope="session")
def file_name():
    """The file name that a module's tracebacks and code objects carry, from its dotted name."""
    return lambda dotted: dotted.replace(".", SWITCHES["path_separator"])


@pytest.fixture
def run_py(tmp_path):
    """Runs Python code in a fresh interpreter, outside the source tree."""

    def run(code, *options, check=True, prelude=""):
        done = subprocess.run(
            [sys.executable, *options, "-c", prelude + textwrap.dedent(code)],
            cwd=tmp_path, capture_output=True, text=True, timeout=300,
        )
        if check and done.returncode:
            pytest.fail(f"subprocess failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
        return done

    return run
