"""The CPython interpreters the nox sessions build and test with.

Every supported release comes from this machine (python3.X on PATH, or pyenv's newest of that
release) or, where this machine lacks it, from the Debian unstable root (tools/debian_root.py),
as do the builds only Debian carries: its current 3.13 beside pyenv's early one, and the debug
builds, whose reference-count checks are live.
"""

import glob
import os
import pathlib
import re
import shutil
import subprocess

try:
    import tomllib
except ImportError:  # before 3.11; nox itself requires tomli there
    import tomli as tomllib

import debian_root

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
# The classifiers of pyproject.toml are the one list of the supported releases.
PYTHONS = [classifier.rsplit(" ", 1)[1] for classifier in PYPROJECT["project"]["classifiers"]
           if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", classifier)]
# What pip's isolated build environment holds for a build from source: the build system's
# requirements and the CMake and Ninja that scikit-build-core asks for. Our own builds install
# them once into each venv and build without isolation: making that environment anew, with its
# round trips to the index, took longer than compiling the modules.
BUILD_REQUIREMENTS = [*PYPROJECT["build-system"]["requires"],
                      "cmake" + PYPROJECT["tool"]["scikit-build"]["cmake"]["version"], "ninja"]
# What the suite needs besides the package: its extra, read from pyproject.toml.
TEST_REQUIREMENTS = PYPROJECT["project"]["optional-dependencies"]["test"]
ROOT_ONLY = {"3.13-current": "python3.13", "3.14-dbg": "python3.14d", "3.15-dbg": "python3.15d"}


def expose_pyenv():
    """pyenv only puts the active version on PATH; nox and Interpreter look for python3.X there."""
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for version in PYTHONS:
        found = [d for d in glob.glob(os.path.join(pyenv, "versions", f"{version}.*", "bin"))
                 if os.path.exists(os.path.join(d, f"python{version}"))]
        if found:
            newest = max(found, key=lambda d: [int(p) for p in d.split(os.sep)[-2].split(".")[:3] if p.isdigit()])
            os.environ["PATH"] = newest + os.pathsep + os.environ["PATH"]


class Interpreter:
    """An interpreter by its name ("3.12", or one of ROOT_ONLY), run on this machine or in the
    Debian root; every path it is given is the same in both, the checkout being bound in at its
    own path."""

    def __init__(self, name):
        self.name = name
        self.version = name.split("-")[0]
        command = ROOT_ONLY.get(name)
        self.from_root = command is not None or shutil.which(f"python{name}") is None
        self.command = command or (f"python{name}" if self.from_root else shutil.which(f"python{name}"))

    def binds(self):
        """The folders to bind into the Debian root for this interpreter to run there: none for
        the root's own, else its installation (pyenv's), which must not be a system folder."""
        if self.from_root:
            return []
        prefix = pathlib.Path(self.command).resolve().parents[1]
        if str(prefix) in ("/", "/usr", "/usr/local"):
            raise RuntimeError(f"{self.command} is the system's and cannot run in the Debian root: "
                               f"install {self.name} with pyenv")
        return [str(prefix)]

    def run(self, session, *args, env=None, silent=False, in_root=False):
        """`args` run where this interpreter lives, or in the Debian root with it bound in when
        `in_root` (where the cross compilers are)."""
        line, env = self.command_line(args, env, in_root)
        return session.run(*line, env=env, silent=silent, external=True)

    def command_line(self, args, env=None, in_root=False, binds=()):
        """(command line, environment) that runs `args` where this interpreter lives, or in the
        Debian root, with it and the folders `binds` bound in, when `in_root`."""
        args = [str(arg) for arg in args]
        if self.from_root or in_root:
            return debian_root.command(args, [*self.binds(), *map(str, binds)], env), None
        return args, env

    def run_alone(self, session, venv, *args, path=()):
        """`args` run with exactly `venv` and the folders `path` on PATH: not nox's own session
        venv, which session.run puts first."""
        bin_dir = pathlib.Path(venv, "bin")
        env = {"VIRTUAL_ENV": str(venv), "PATH": os.pathsep.join([str(bin_dir), *map(str, path)])}
        if self.from_root:
            return self.run(session, *args, env=env)
        session.log(" ".join(map(str, args)))
        if subprocess.run(list(map(str, args)), env={**os.environ, **env}).returncode:
            session.error(f"{' '.join(map(str, args))} failed")

    def venv(self, session, path, builds=False):
        """A fresh venv of this interpreter at `path`; its python. With `builds`, it holds
        BUILD_REQUIREMENTS, for pip to build korvane with --no-build-isolation."""
        shutil.rmtree(path, ignore_errors=True)
        self.run(session, self.command, "-m", "venv", str(path))
        python = pathlib.Path(path, "bin", "python")
        if builds:
            self.run(session, python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                     *BUILD_REQUIREMENTS)
        return python
