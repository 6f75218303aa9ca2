"""The platforms korvane's wheels are made for: one module each, behind one interface, Target.

A session loops over targets and asks each what to do, never which platform it is. Adding a
platform is writing its module (its Platform's naming facts go in tools/platforms.py) and
listing it in TARGETS below; no session changes.

- `prepare(session)` makes what its builds need here (a toolchain, the target's headers).
- `build_command(release, sdist, wheel_dir, build_dir)` is how its wheel of a release is built
  from the sdist: the one wheel builder, pip wheel (tools/release/wheels.py), with the
  platform's CMake settings, where its compilers are.
- `finish(session, built, folder)` makes the release file of a built wheel: repaired, or copied.
- `check(session, folder, builds, versions)` checks the files it made, without running them.
- `run(session, dist, work)`, where an interpreter of the platform runs here, installs its
  wheels with pip and runs the tests against them, in the session `run_session` names.

Tools raise Failed or Unavailable (tools/failure.py); the noxfile ends one session on either.
"""

import pathlib
import shutil

from interpreters import BUILD_REQUIREMENTS, PYTHONS, Interpreter
from release import wheels as release

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Release:
    """One interpreter release as a session builds with it: the Interpreter and the python of a
    venv of it that has pip, in the session's folder."""

    def __init__(self, interpreter, python):
        self.interpreter = interpreter
        self.python = python
        self.version = interpreter.version


class Target:
    platform = None  # tools/platforms.py: its tags, suffixes and toolchain file
    released = True  # its wheels are release files (dist/), or built and checked only
    run_session = None  # the nox session of run(), where its interpreters run here
    # The environment variable that makes a run which cannot be had here fail, not skip.
    required_by = None
    # What the session's venv needs to build, finish and check its wheels.
    requirements = ()

    def prepare(self, session):
        pass

    def defines(self, version):
        """Its CMake settings for a build of `version`: {name: value}."""
        return {}

    def binds(self, version):
        """Folders of this machine its build of `version` reads, bound into the Debian root."""
        return []

    def build_command(self, release_, sdist, wheel_dir, build_dir, env=None):
        """(what, command line, environment) of the build of its wheel of `release_` from
        `sdist` into `wheel_dir`, the build kept in `build_dir`: natively, where the
        interpreter lives, or in the Debian root, where the cross compilers are."""
        command = release.pip_wheel(release_.version, release_.python, sdist, wheel_dir, self.platform,
                                    build_dir, self.defines(release_.version))
        line, env = release_.interpreter.command_line(command, env, in_root=self.platform.toolchain is not None,
                                                      binds=self.binds(release_.version))
        return f"the {self.platform.name} wheel of {release_.interpreter.name}", line, env

    def finish(self, session, built, folder):
        return pathlib.Path(shutil.copy(built, folder))

    def check(self, session, folder, builds, releases):
        """`releases`: {version: Release} of the session."""

    def run(self, session, dist, work):
        """The releases whose run failed."""
        return []


def build_programs(session):
    """CMake and Ninja for the test-only cross builds, from PyPI into the session's venv: the
    programs themselves, which the Debian root runs by their paths (the venv's bin/ holds
    Python scripts for an interpreter the root does not have)."""
    session.install("cmake>=3.18", "ninja")
    found = session.run("python", "-c", "import cmake, ninja; print(cmake.CMAKE_BIN_DIR, ninja.BIN_DIR)",
                        silent=True).split()
    return {"cmake": pathlib.Path(found[0], "cmake"), "ninja": pathlib.Path(found[1], "ninja")}


def build(session, targets, sdist, releases, out, raw, builds):
    """Every wheel of `targets` for each of `releases` ({version: Release}) built from `sdist`
    into `raw`, the builds, with their link maps, kept under `builds`, and finished into `out`."""
    jobs = [(target, release_, raw / f"{version}-{target.platform.name}")
            for target in targets for version, release_ in releases.items()]
    release.build_in_background(session, [target.build_command(release_, sdist, wheel_dir, builds / wheel_dir.name)
                                          for target, release_, wheel_dir in jobs])
    for target, _, wheel_dir in jobs:
        target.finish(session, release.built_wheel(wheel_dir), out)


def build_all(session, targets, sdist, releases, out, work):
    """Every wheel of `targets` for each of `releases` built (see build), finished into `out`
    and checked; returns the folder of the builds, under `work`."""
    for target in targets:
        target.prepare(session)
    builds = work / "builds"
    build(session, targets, sdist, releases, out, work / "raw", builds)
    for target in targets:
        target.check(session, out, builds, releases)
    return builds


def build_again(session, targets, sdist, release_, out, work):
    """`release_`'s wheels of `targets` built a second time, in other folders than build_all's,
    into `out`."""
    for target in targets:
        target.prepare(session)
    build(session, targets, sdist, {release_.version: release_}, out, work / "raw-again", work / "builds-again")


def requirements(targets):
    """What a session's venv needs to build, finish and check the wheels of `targets`."""
    return sorted({*BUILD_REQUIREMENTS, *(r for target in targets for r in target.requirements)})


def releases(session, work, versions=PYTHONS):
    """{version: Release} of each of `versions`, a fresh venv of each under `work` that holds
    what the build needs."""
    made = {}
    for version in versions:
        interpreter = Interpreter(version)
        made[version] = Release(interpreter, interpreter.venv(session, work / f"venv-{version}", builds=True))
    return made


def session_release(session):
    """The Release of the session's own interpreter and venv."""
    return Release(Interpreter(session.python), pathlib.Path(session.virtualenv.location, "bin", "python"))


def all_targets():
    """The slowest run first: run side by side, the sessions start in this order."""
    from targets import linux_aarch64, linux_x86_64, macos, windows_x86_64
    return [linux_aarch64.TARGET, windows_x86_64.TARGET, linux_x86_64.TARGET, *macos.TARGETS]


TARGETS = all_targets()
RELEASED = [t for t in TARGETS if t.released]
UNRELEASED = [t for t in TARGETS if not t.released]
RUN_HERE = [t for t in TARGETS if t.run_session]
