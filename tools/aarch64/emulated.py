"""The aarch64 wheels under user-mode emulation, on Debian's arm64 CPython (arm64_root.py), as
pip installs them: run() is the aarch64-run nox session's work.

Each root's standard library is first compiled to byte code natively, as its maintainer scripts
would have done (arm64_root.compile_standard_library). Then, for each release an arm64 root
carries and dist/ has a wheel of:

1. this machine's pip downloads the aarch64 wheels that our wheel and the suite need, judging
   them as that release on the root's glibc; meanwhile the suite's test-only native builds are
   cross-built for the release the whole suite runs on (cross_builds.py, in the Debian root),
   which it finds through KORVANE_TEST_BUILD;
2. in a venv of the emulated interpreter, pip, run from the root's own pip wheel, installs
   dist/'s korvane-*-cp3XY-cp3XY-manylinux_2_17_aarch64...whl, that exact file, with its
   dependencies from the downloads alone, building nothing;
3. python -m korvane runs, and must print what every other release prints;
4. on SUITE_RELEASE the whole suite runs against the installed copy, the embedding program
   started through the emulator; on the others, the installed wheel's own tests (QUICK_TESTS).
"""

import functools
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from aarch64 import arm64_root  # noqa: E402
import cross_builds  # noqa: E402
import debian_root  # noqa: E402
import junit_report  # noqa: E402
from failure import Failed  # noqa: E402
from parallel import Parallel  # noqa: E402
from platforms import LINUX_AARCH64  # noqa: E402
from release import pip_choice  # noqa: E402

# The whole suite runs on one release (the fastest under emulation); the others get pip's
# install, python -m korvane and QUICK_TESTS.
SUITE_RELEASE = "3.14"
# The tests of an installed wheel as a wheel, from the checkout: the rules of its libraries'
# ELF, the functions being its own, the licences it carries.
QUICK_TESTS = [ROOT / "tests" / "test_library.py", ROOT / "tests" / "test_package.py", "-m", "not build",
               "-k", "test_library or extension_modules_own or licences"]
# The releases whose interpreters run here: unstable's (Debian 12's 3.11 gives headers only).
RELEASES = arm64_root.SUITES["unstable"][0]
# pefile and pyelftools read the libraries' PE and ELF in the tests.
SUITE = ["pytest>=7", "pytest-xdist>=3", "pefile", "pyelftools"]
# pytest's report, in the venv, which each run makes afresh.
REPORT = "pytest.xml"


def log(line):
    print(f"emulated: {line}", flush=True)


def our_wheel(dist, version):
    try:
        return pip_choice.release_wheel(dist, LINUX_AARCH64, version)
    except LookupError as error:
        raise Failed(str(error))


def glibc_minor(version):
    """The minor version of the glibc in the root of `version`: 41 for 2.41."""
    libc = arm64_root.root_of(arm64_root.RELEASES[version]) / "usr" / "lib" / arm64_root.TRIPLE / "libc.so.6"
    return max(int(m) for m in re.findall(rb"GLIBC_2\.(\d+)", libc.read_bytes()))


def as_release(version):
    """This machine's pip options that judge wheels as the emulated `version` would: every
    manylinux tag the root's glibc meets."""
    platforms = [f"manylinux_2_{m}_aarch64" for m in range(glibc_minor(version), 16, -1)]
    return ["--only-binary", ":all:", *(a for p in platforms for a in ("--platform", p)),
            "--platform", "manylinux2014_aarch64", "--implementation", "cp", "--python-version", version]


def download(version, wheel, deps):
    """Starts this machine's pip downloading what `wheel` and the suite need on the emulated
    `version` into `deps`."""
    shutil.rmtree(deps, ignore_errors=True)
    command = [sys.executable, "-m", "pip", "download", "--quiet", "--disable-pip-version-check",
               *as_release(version), "--dest", str(deps), str(wheel), *SUITE]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def test_build(version, tools, work):
    """The suite's test-only builds cross-built for the emulated `version` (in the Debian root,
    whose own x86-64 interpreter of that release runs the generators), the embedding program
    behind a launcher that starts it under the emulator; the build's folder."""
    root = arm64_root.root_of(arm64_root.RELEASES[version])
    lib = root / "usr" / "lib" / arm64_root.TRIPLE
    out = pathlib.Path(work) / f"test-build-{version}"
    defines = {
        "KORVANE_TARGET_PYTHON_INCLUDE": arm64_root.headers(version),
        "Python_LIBRARY": lib / f"libpython{version}.so",
        # The root's libpython takes symbols of its newer glibc than the cross compiler's,
        # which the loader finds at run time in the root.
        "CMAKE_EXE_LINKER_FLAGS": "-Wl,--allow-shlib-undefined",
    }
    out.mkdir(parents=True, exist_ok=True)
    # CMake's and Ninja's installations, wherever they are, bound into the Debian root.
    binds = [str(root), str(out), *{str(pathlib.Path(tools[name]).resolve().parents[1]) for name in ("cmake", "ninja")}]
    build = cross_builds.build(f"/usr/bin/python{version}", tools, binds, LINUX_AARCH64, out, defines)
    embed = build / "embed" / "embed"
    if embed.read_bytes()[:4] == b"\x7fELF":
        embed.replace(embed.with_name("embed.aarch64"))
        embed.write_text("\n".join([
            "#!/bin/sh",
            f'exec "{arm64_root.emulator()}" "{lib / "ld-linux-aarch64.so.1"}" --library-path "{lib}" '
            f'"{embed.with_name("embed.aarch64")}" "$@"', ""]))
        embed.chmod(0o755)
    return build


def step(runner, name, command, env, out):
    """Runs `command` through `runner`, its output to `out`: (its exit status, seconds)."""
    started = time.monotonic()
    out.write(f"$ {' '.join(map(str, command))}\n".encode())
    out.flush()
    code = runner.ended(runner.start(list(map(str, command)), env=env, stdout=out, stderr=subprocess.STDOUT))
    seconds = time.monotonic() - started
    out.write(f"[{name}: exit status {code} in {seconds:.0f} s]\n".encode())
    out.flush()
    return code, seconds


def release_run(version, wheel, deps, work, programs, pytest_args, test_build_dir, results, runner):
    """pip install, python -m korvane and the tests on the emulated `version`, as a job of
    `runner` (tools/parallel.py); its outcome in `results[version]`."""
    venv = pathlib.Path(work) / f"venv-{version}"
    shutil.rmtree(venv, ignore_errors=True)
    python = venv / "bin" / "python"
    root = arm64_root.root_of(arm64_root.RELEASES[version])
    (pip_wheel,) = (root / "usr" / "share" / "python-wheels").glob("pip-*.whl")
    env = {**os.environ, "VIRTUAL_ENV": str(venv),
           "PATH": os.pathsep.join([str(venv / "bin"), str(programs)]),
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1"}
    env.pop("PYTHONPATH", None)
    times = {}
    outcome = {"times": times, "korvane": None, "counts": None, "status": None}
    results[version] = outcome
    with open(pathlib.Path(work) / f"aarch64-{version}.log", "w+b") as out:
        # No pip in the venv: pip runs from the root's wheel, which the suite does not need.
        # The dependencies are unpacked by this machine's pip, natively: unzipping numpy and
        # pandas under emulation took minutes. Then the emulated pip installs our wheel, finding
        # them installed.
        site = venv / "lib" / f"python{version}" / "site-packages"
        steps = [("venv", [arm64_root.launcher(version), "-m", "venv", "--without-pip", venv]),
                 ("dependencies", [sys.executable, "-m", "pip", "install", "--quiet", "--no-compile",
                                   "--disable-pip-version-check", "--no-deps", "--no-index",
                                   # Judged for the release when they were downloaded.
                                   "--ignore-requires-python",
                                   *as_release(version), "--target", site, *sorted(deps.glob("*.whl"))]),
                 ("pip install", [python, pip_wheel / "pip", "install", "--quiet", "--no-compile",
                                  "--no-index", "--find-links", deps, "--only-binary", ":all:",
                                  wheel, *SUITE])]
        if arm64_root.RELEASES[version] == "unstable":
            # Byte code, which pip would have compiled: the same bytes on every architecture,
            # so compiled natively by the Debian root's own x86-64 interpreter of the release,
            # the same package version as the emulated one.
            steps.append(("byte code", debian_root.command(
                [f"/usr/bin/python{version}", "-m", "compileall", "-q", "-j", "0", site], [str(venv)])))
        for name, command in steps:
            # This machine's own programs with this machine's PATH; the emulated ones with the venv's.
            code, times[name] = step(runner, name, command, env if command[0] == python else os.environ, out)
            if code:
                outcome["status"] = f"{name} failed"
                break
        else:
            started = time.monotonic()
            done = subprocess.run([str(python), "-m", "korvane"], env=env, capture_output=True)
            times["python -m korvane"] = time.monotonic() - started
            out.write(b"$ python -m korvane\n" + done.stdout + done.stderr)
            outcome["korvane"] = (done.returncode, done.stdout)
            if done.returncode:
                outcome["status"] = "python -m korvane failed"
            tests = ["-m", "pytest", "-p", "no:cacheprovider", "--junitxml", venv / REPORT, "--rootdir", ROOT]
            if version == SUITE_RELEASE:
                env["KORVANE_TEST_BUILD"] = str(test_build_dir)
                tests += ["-n", "auto", ROOT / "tests", *pytest_args]
            else:
                # The installed wheel's own tests, in one process: each emulated interpreter
                # that imports pandas takes 20 s of CPU.
                tests += QUICK_TESTS
            # No byte code of the checkout's tests written by an emulated process.
            env["PYTHONDONTWRITEBYTECODE"] = "1"
            code, times["tests"] = step(runner, "tests", [python, *tests], env, out)
            if code and not outcome["status"]:
                outcome["status"] = f"the tests failed (exit status {code})"
        out.seek(0)
        text = out.read().decode(errors="replace")
    outcome["counts"] = junit_report.outcome(venv / REPORT)
    outcome["log"] = text


def run(dist, work, tools, pytest_args=(), releases=RELEASES):
    """The aarch64 wheels of `releases` in `dist` installed and tested under emulation, `work`
    the folder for venvs, downloads, test builds and logs; `tools` holds the paths of "cmake"
    and "ninja" (run in the Debian root and here). The releases that failed, [] when none did.
    Raises Unavailable where the roots or the emulator cannot be had, Failed when a step before
    the tests fails. `tools` must be the programs themselves: the Debian root cannot run pip's
    scripts that start them."""
    work = pathlib.Path(work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    arm64_root.ensure(sorted({arm64_root.RELEASES[v] for v in releases}))
    arm64_root.emulator()
    for version in releases:
        arm64_root.compile_standard_library(version)
    log(f"arm64 roots ready in {time.monotonic() - started:.0f} s")
    wheels = {version: our_wheel(dist, version) for version in releases}

    # CMake, for the build's version check: this machine's program, which an emulated process
    # starts as any other.
    programs = work / "programs"
    shutil.rmtree(programs, ignore_errors=True)
    programs.mkdir()
    (programs / "cmake").symlink_to(tools["cmake"])

    downloads = {v: download(v, wheels[v], work / f"deps-{v}") for v in releases}
    build_started = time.monotonic()
    built = None
    if SUITE_RELEASE in releases:
        built = test_build(SUITE_RELEASE, tools, work)
        log(f"test-only builds for {SUITE_RELEASE} in {time.monotonic() - build_started:.0f} s")
    for version, process in downloads.items():
        output = process.communicate()[0].decode(errors="replace")
        if process.returncode:
            raise Failed(f"pip could not download the aarch64 wheels for CPython {version}:\n{output}")
        (work / f"deps-{version}" / wheels[version].name).unlink(missing_ok=True)
    log(f"downloads done at {time.monotonic() - started:.0f} s")

    # Side by side, as most of the time goes to emulated interpreters starting.
    results = {}
    jobs = [(v, functools.partial(release_run, v, wheels[v], work / f"deps-{v}", work, programs,
                                  list(pytest_args), built, results)) for v in releases]
    with Parallel(jobs, workers=len(jobs), stop_on_failure=False) as runner:
        errors = runner.wait()
    if errors:
        raise Failed("; ".join(f"CPython {v} for aarch64: {error}" for v, error in errors.items()))

    failed, lines = [], []
    outputs = {v: r["korvane"][1] for v, r in results.items() if r["korvane"] and not r["korvane"][0]}
    for version in releases:
        outcome = results[version]
        print(outcome.get("log", ""), flush=True)
        status = outcome["status"]
        if not status and len(set(outputs.values())) > 1:
            status = "python -m korvane printed what the other releases do not"
        what = "the whole suite" if version == SUITE_RELEASE else "the quick tests"
        timing = ", ".join(f"{name} {seconds:.0f} s" for name, seconds in outcome["times"].items())
        lines.append(f"CPython {version} for aarch64: {outcome['counts'] or 'no outcome'} ({what}; {timing})"
                     + (f": {status}" if status else ""))
        if status:
            failed.append(version)
    log("under emulation: " + "; ".join(lines))
    log(f"all in {time.monotonic() - started:.0f} s")
    return failed
