"""Windows x64: a win_amd64 wheel per release, cross-built with MinGW-w64 for the Universal CRT
in the Debian root, checked from its PE headers (tools/release/check_windows.py), and run under
Wine on python.org's CPython for Windows where its packages are at hand (the windows-run
session, tools/windows/wine_run.py)."""

from interpreters import Interpreter
from platforms import WINDOWS_X86_64
from release import wheels as release
from targets import ROOT, Target, build_programs
from windows import embeddable, wine_run


class WindowsX86_64(Target):
    platform = WINDOWS_X86_64
    run_session = "windows-run"
    required_by = "KORVANE_REQUIRE_WINDOWS"
    # What check_windows.py reads the modules and the wheels' names with.
    requirements = ("pefile", "packaging>=20.9")

    def check(self, session, folder, builds, releases):
        wheels = sorted(folder.glob(f"*-{self.platform.wheel_tag}.whl"))
        session.run("python", str(ROOT / "tools" / "release" / "check_windows.py"), *map(str, wheels))
        release.check_pip_choice(session, folder, self.platform, list(releases))

    def run(self, session, dist, work):
        """Under Wine, on each of python.org's CPython for Windows at hand: pip installs dist/'s
        Windows wheel of that release, then python -m korvane and the whole suite run against
        it, its test-only builds cross-built beforehand."""
        packages = embeddable.find()
        linux = {}
        for release_name in packages:
            python = Interpreter(".".join(release_name.split(".")[:2]))
            linux[python.version] = {"python": python.venv(session, work / f"linux-{python.version}"),
                                     "binds": python.binds()}
        return wine_run.run(dist, work, packages, linux, build_programs(session), session.posargs)


TARGET = WindowsX86_64()
