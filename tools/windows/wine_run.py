"""The suite under Wine on python.org's CPython for Windows, against our Windows wheels as pip
installs them: run() is the windows-run nox session's work.

For each of python.org's embeddable packages (release X.Y.Z), as embeddable.py finds and checks
them:

1. the pip of a Linux interpreter of release X.Y (run in the Debian root) downloads
   pip's own wheel and the win_amd64 wheels that our wheel and the suite need into a local
   folder, judging their markers as that release does; meanwhile the suite's test-only native
   builds are cross-built for that release (tools/cross_builds.py), which it finds through
   KORVANE_TEST_BUILD;
2. the package is unpacked with its standard library in Lib\\ and a ._pth of `Lib`, `.` and
   `import site`, so that site adds Lib\\site-packages as in an installed CPython (the package
   itself has no pip and reads no site-packages);
3. under Wine, pip, run from its wheel, installs dist/'s korvane-*-cp3XY-cp3XY-win_amd64.whl,
   that exact file, with its dependencies from the local folder alone, building nothing;
4. python -m korvane --top 5 runs, then the whole suite against the installed copy.

The interpreters run side by side in one Wine prefix, made in a temporary folder outside the
checkout (its drive Z: is a link to /, which a walk of the tree that follows links would take
through the whole file system) and removed afterwards. Wine runs in the Debian root
(tools/debian_root.py, which must exist).
"""

import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import zipfile


ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import cross_builds  # noqa: E402
import debian_root  # noqa: E402
import junit_report  # noqa: E402
from failure import Failed  # noqa: E402
from parallel import Parallel  # noqa: E402
from windows import embeddable  # noqa: E402
from platforms import WINDOWS_X86_64  # noqa: E402
from release import pip_choice  # noqa: E402
# Only where Wine lacks a function that a newer wheel needs: numpy 2.2.2 and later import crealf
# from ucrtbase.dll, which Wine 10's lacks, and abort at import. 2.2.1 is the newest that runs.
WINE_PINS = ["numpy<=2.2.1"]
# What the suite needs besides the package: colorama is pytest's on Windows only, which a Linux
# pip does not see; CMake runs the build's version check in the library tests; pefile reads the
# modules' PE.
SUITE = ["pytest>=7", "colorama", "cmake>=3.18", "pefile"]
# pytest's report, beside the interpreter, whose folder unpack() makes afresh.
REPORT = "pytest.xml"
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1"}


def windows_path(path):
    """`path` as a program under Wine sees it: through the drive Z: that maps /."""
    return "Z:" + str(path).replace("/", "\\")


def log(line):
    print(f"wine_run: {line}", flush=True)


def our_wheel(dist, release):
    try:
        return pip_choice.release_wheel(dist, WINDOWS_X86_64, release)
    except LookupError as error:
        raise Failed(str(error))


def download(linux, release, wheel, deps, constraints):
    """Starts the downloads of the Linux interpreter `linux`'s pip for `release` into `deps`;
    the processes."""
    version = ".".join(release.split(".")[:2])
    platform = ["--only-binary", ":all:", "--platform", WINDOWS_X86_64.wheel_tag, "--implementation", "cp",
                "--python-version", version, "--dest", str(deps), "--quiet"]
    shutil.rmtree(deps, ignore_errors=True)
    pip = [linux["python"], "-m", "pip", "download", *platform]
    commands = [debian_root.command([*pip, "--no-deps", "pip"], linux["binds"]),
                debian_root.command([*pip, "-c", constraints, wheel, *SUITE], linux["binds"])]
    for command in commands:
        log(" ".join(command))
    return [subprocess.Popen(command) for command in commands]


def unpack(embed, out):
    """The embeddable package at `out`, its standard library unpacked into Lib and site on."""
    shutil.rmtree(out, ignore_errors=True)
    with zipfile.ZipFile(embed) as archive:
        for name, info in embeddable.members(archive).items():
            target = out / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(archive.read(info))
    (stdlib,) = out.glob("python3*.zip")
    with zipfile.ZipFile(stdlib) as archive:
        archive.extractall(out / "Lib")
    stdlib.unlink()
    (pth,) = out.glob("python3*._pth")
    pth.write_text("Lib\r\n.\r\nimport site\r\n")
    return out / "python.exe"


def wine_script(python, wheel, deps, pip_wheel, pytest_args):
    """Runs in the root: pip installs our wheel, then python -m korvane and the suite. Standard
    streams are pipes: with a file there, Python stops at start-up."""
    install = [windows_path(python), windows_path(pip_wheel) + "\\pip", "install", "--no-index",
               "--only-binary", ":all:", "--find-links", windows_path(deps), "--no-warn-script-location",
               windows_path(wheel), *SUITE]
    # No byte code written by the suite's own process (-B; the embeddable CPython ignores
    # PYTHONDONTWRITEBYTECODE): tests/__pycache__ would hold files naming Z:\ paths, which a
    # Linux interpreter of the same release would take up.
    suite = [windows_path(python), "-B", "-m", "pytest", "-p", "no:cacheprovider",
             "--junitxml", windows_path(python.parent / REPORT),
             "--rootdir", windows_path(ROOT), windows_path(ROOT / "tests"), *pytest_args]
    korvane = [windows_path(python), "-m", "korvane", "--top", "5"]
    return (f"{{ wine {shlex.join(install)} && wine {shlex.join(korvane)} && wine {shlex.join(suite)}; }}"
            " </dev/null 2>&1 | cat")


def outside_checkout():
    """A new folder outside the checkout, where the Wine prefix goes: nox points TMPDIR into it."""
    base = pathlib.Path(tempfile.gettempdir()).resolve()
    if base == ROOT or ROOT in base.parents:
        base = pathlib.Path("/tmp")
    return pathlib.Path(tempfile.mkdtemp(prefix="korvane-wine-", dir=base))


def run(dist, work, packages, linux_pythons, tools, pytest_args):
    """The releases whose run failed. `packages`: {"3.12.4": a checked embeddable package};
    `linux_pythons`: {"3.12": {"python": a venv's python, "binds": the folders it needs in the
    Debian root}}; `tools`: the paths of "cmake" and "ninja" that the root runs."""
    work = pathlib.Path(work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    constraints = work / "wine-pins.txt"
    constraints.write_text("\n".join(WINE_PINS) + "\n")
    outside = outside_checkout()
    prefix, runtime = outside / "wineprefix", outside / "xdg-runtime"
    runtime.mkdir(mode=0o700)
    env = {**WINE_ENV, "WINEPREFIX": str(prefix), "XDG_RUNTIME_DIR": str(runtime)}
    try:
        subprocess.run(debian_root.command(["wine", "--version"], [outside], env), check=True)
        # A new prefix takes 12 to 15 s: made while the downloads run.
        wineboot = subprocess.Popen(debian_root.command(["wineboot", "--init"], [outside], env))
        planned = {}
        for release, embed in packages.items():
            version = ".".join(release.split(".")[:2])
            if version not in linux_pythons:
                raise Failed(f"no Linux interpreter of {version} given")
            wheel, deps = our_wheel(dist, release), work / f"deps-{release}"
            planned[release] = (embed, wheel, deps,
                                download(linux_pythons[version], release, wheel, deps, constraints))
        test_build = {}
        for release in planned:
            linux = linux_pythons[".".join(release.split(".")[:2])]
            test_build[release] = cross_builds.build(linux["python"], tools, linux["binds"])
        scripts = {}
        for release, (embed, wheel, deps, downloads) in planned.items():
            if any(process.wait() for process in downloads):
                raise Failed(f"pip could not download the wheels for CPython {release} for Windows")
            (deps / wheel.name).unlink(missing_ok=True)  # dist/'s own file is the one installed
            (pip_wheel,) = deps.glob("pip-*.whl")
            python = unpack(embed, work / f"python-{release}")
            scripts[release] = wine_script(python, wheel, deps, pip_wheel, pytest_args)
        if wineboot.wait():
            raise Failed("wineboot could not make the Wine prefix")

        # Side by side: most of the time goes to starting interpreters that import pandas, 3 to
        # 4 s each under Wine.
        codes = {}

        def job(release, script):
            def run(runner):
                with open(work / f"windows-run-{release}.log", "wb") as output:
                    command = debian_root.command(["bash", "-o", "pipefail", "-c", script], [outside, work],
                                                  {**env, "KORVANE_TEST_BUILD": windows_path(test_build[release])})
                    log(" ".join(command))
                    codes[release] = runner.ended(runner.start(command, stdout=output, stderr=subprocess.STDOUT))
            return release, run

        jobs = [job(release, script) for release, script in scripts.items()]
        with Parallel(jobs, workers=len(jobs), stop_on_failure=False) as runner:
            errors = runner.wait()
        if errors:
            raise Failed("; ".join(f"CPython {r} for Windows: {error}" for r, error in errors.items()))
        failed, outcomes = [], []
        for release, code in codes.items():
            log(f"pip install, python -m korvane --top 5 and the suite on CPython {release} for "
                f"Windows under Wine: exit status {code}")
            # In the ANSI code page, as Windows programs write to a pipe.
            print((work / f"windows-run-{release}.log").read_bytes().decode("cp1252", "replace"), flush=True)
            # How many passed, were skipped (pytest's -ra summary above says why) and failed.
            counts = junit_report.outcome(work / f"python-{release}" / REPORT)
            outcomes.append(f"CPython {release}: {counts or f'no outcome, exit status {code}'}")
            if code:
                failed.append(release)
        log("the suite under Wine: " + "; ".join(outcomes))
        return failed
    finally:
        # Nothing of Wine outlives the run, a failed one too: the prefix's wineserver ends
        # with every program it serves (wineboot still making the prefix among them).
        if prefix.exists():
            subprocess.run(debian_root.command(["wineserver", "-k"], [outside], env))
        shutil.rmtree(outside, ignore_errors=True)
