"""The release files, step by step: each function one step of the wheels session, which calls
them in order (noxfile.py). Every wheel is built by one builder, `pip wheel` from the sdist
alone; a cross build runs in the Debian root with its platform's toolchain file."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import time

from failure import Failed
from interpreters import TEST_REQUIREMENTS
from parallel import Parallel
from release import pip_choice
from platforms import LINUX_X86_64

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Our own builds fail on a compiler warning; a user's build from source only shows it. The long
# spelling: the pip of 3.8's venv has no -C.
WERROR = "--config-settings=cmake.define.KORVANE_WERROR=ON"
# What the steps run besides pip and what each platform needs (tools/targets/): the sdist's
# builder and the metadata check.
TOOLS = ["build", "twine"]


def fresh(folder):
    folder = pathlib.Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def source_date_epoch(session):
    """The time of the last commit: the sdist and the wheels are the same bytes at every run."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return os.environ["SOURCE_DATE_EPOCH"]
    done = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                          capture_output=True, text=True)
    if done.returncode or not done.stdout.strip():
        session.error(f"no commit to date the files by; set SOURCE_DATE_EPOCH\n{done.stderr}")
    return done.stdout.strip()


# The docs that ship in the sdist, and what they may name without shipping it.
SHIPPED_DOCS = ["README.md", "CONTRIBUTING.md", "CHANGELOG.md", "data/README.md", "bench/README.md"]
KEPT_OUT = {"data/population_density.csv", ".ci/run", "build/macos-wheels/"}


def named_but_not_shipped(names):
    """The files and folders of this tree that the shipped docs name in `code` and the sdist,
    whose member `names` are given, lacks."""
    shipped = {name.split("/", 1)[1] for name in names if "/" in name}
    named = set()
    for doc in SHIPPED_DOCS:
        named.update(re.findall(r"`([\w.-]+(?:/[\w.-]+)+/?)`", (ROOT / doc).read_text(encoding="utf-8")))
    return sorted(n for n in named - KEPT_OUT if not n.startswith("..") and (ROOT / n).exists()
                  and n.rstrip("/") not in shipped
                  and not any(s.startswith(n.rstrip("/") + "/") for s in shipped))


def make_sdist(session, out):
    """The sdist in `out`, checked: it carries no plaintext data set and every file its docs name."""
    session.run("python", "-m", "build", "--sdist", "--outdir", str(out), str(ROOT))
    (sdist,) = pathlib.Path(out).glob("korvane-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    leaked = [n for n in names if n.endswith(".csv")]
    if leaked:
        session.error(f"{sdist.name} carries the plaintext data set: {leaked}")
    unshipped = named_but_not_shipped(names)
    if unshipped:
        session.error(f"the docs in {sdist.name} name files it does not ship: {unshipped}")
    return sdist


def pip_wheel(version, python, sdist, wheel_dir, platform=LINUX_X86_64, build_dir=None, defines=None):
    """The one wheel builder's command: `python`, a venv of release `version` that holds the
    build's requirements (interpreters.BUILD_REQUIREMENTS), has pip build `sdist` for `platform`,
    the build kept in `build_dir` (with the libraries' link maps) if given; `defines`, CMake
    settings of the target's ({name: value})."""
    shutil.rmtree(wheel_dir, ignore_errors=True)
    args = [str(python), "-m", "pip", "wheel", "--quiet", "--no-deps", "--no-build-isolation", WERROR,
            "--wheel-dir", str(wheel_dir), str(sdist)]
    if build_dir:
        shutil.rmtree(build_dir, ignore_errors=True)
        args.append(f"--config-settings=build-dir={build_dir}")
    if platform.toolchain:
        # The sdist's own toolchain file: CMake takes a relative one from the source tree.
        args += [f"--config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE={platform.toolchain_in_tree()}",
                 f"--config-settings=wheel.tags={platform.abi_tag(version)}"]
    args += [f"--config-settings=cmake.define.{name}={value}" for name, value in (defines or {}).items()]
    return args


def built_wheel(wheel_dir):
    (wheel,) = pathlib.Path(wheel_dir).glob("korvane-*.whl")
    return wheel


def build_in_background(session, commands, workers=2):
    """The commands [(what, command line, environment or None)], `workers` at a time in the
    background (tools/parallel.py), with the session's settings (SOURCE_DATE_EPOCH); fails the
    session with the first that failed and its output."""
    base = {**os.environ, **session.env}

    def job(what, command, env):
        def run(runner):
            started = time.monotonic()
            process = runner.start(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env={k: v for k, v in {**base, **(env or {})}.items() if v is not None})
            output = process.communicate()[0].decode(errors="replace")
            if runner.ended(process):
                return f"{what} failed (exit status {process.returncode}):\n{output[-20000:]}"
            session.log(f"{what}: done in {time.monotonic() - started:.0f} s")
        return what, run

    with Parallel([job(*command) for command in commands], workers) as runner:
        failures = runner.wait()
    if failures:
        raise Failed(next(iter(failures.values())))
    session.log(f"{len(commands)} done")


def repair(session, built, wheel_dir, platform=LINUX_X86_64):
    """`built` as a manylinux wheel in `wheel_dir` tagged with `platform`'s tags, no more: one
    policy for every interpreter, which auditwheel refuses for a wheel that needs more (as one
    built in the Debian root would if it took its newer glibc's symbols). auditwheel names only
    this machine's architecture's policies: a cross-built wheel takes the oldest its libraries
    meet, which must then be exactly the platform's."""
    plat = platform.wheel_tag if platform.toolchain is None else "auto"
    session.run("auditwheel", "repair", "--plat", plat, "--only-plat",
                "--wheel-dir", str(wheel_dir), str(built))
    release = pip_choice.release_of(built.name)[0]
    repaired = {w: pip_choice.release_of(w.name) for w in pathlib.Path(wheel_dir).glob("korvane-*.whl")}
    (wheel,) = [w for w, found in repaired.items() if found and found[0] == release and platform.wheel_tag in found[1]]
    tags = repaired[wheel][1]
    if tags != set(platform.wheel_tags):
        session.error(f"{wheel.name} is tagged {sorted(tags)}, not {sorted(platform.wheel_tags)}")
    return wheel


def test_installed(session, interpreter, wheel, work, pytest_args=()):
    """pip installs `wheel` into a fresh venv of `interpreter` whose path holds nothing else (no
    compiler or build tool, so that a wheel that still needed building would fail); then it is
    imported, called and run as python -m korvane; then the whole suite runs against it, with
    its own requirements added and this machine's compiler for its test-only builds."""
    venv = pathlib.Path(work) / "venv"
    python = interpreter.venv(session, venv)
    run = lambda *args, path=(): interpreter.run_alone(session, venv, python, *args, path=path)  # noqa: E731
    run("-m", "pip", "install", "--quiet", "--only-binary", ":all:", str(wheel))
    run("-c", "import korvane, sys; assert 'pandas' not in sys.modules; "
        "from korvane import get_population_density; print(get_population_density().shape)")
    run("-m", "korvane")
    run("-m", "pip", "install", "--quiet", *TEST_REQUIREMENTS)
    run("-m", "pytest", "-n", "auto", "-p", "no:cacheprovider", "--rootdir", str(ROOT), str(ROOT / "tests"),
        *pytest_args, path=["/usr/bin", "/bin"])


def check_pip_choice(session, dist, platform, versions):
    """Fails unless pip, asked for `platform` and each of `versions`, picks that release's wheel
    from `dist` alone (tools/release/pip_choice.py): the tags as pip reads them."""
    wrong = pip_choice.problems(dist, platform, versions)
    if wrong:
        session.error("; ".join(wrong))
    session.log(f"pip picks the {platform.name} wheel of each of {', '.join(versions)}")


def check_release_files(session, dist, platforms, versions):
    """`dist` holds the sdist and one wheel per platform and release: no more, no less."""
    names = sorted(p.name for p in pathlib.Path(dist).iterdir())
    wanted = sorted(["sdist"] + [f"{platform.name} {version}" for platform in platforms for version in versions])
    found = []
    for name in names:
        if name.endswith(".tar.gz"):
            found.append("sdist")
        for platform in platforms:
            for version in versions:
                if pip_choice.is_release_wheel(name, platform, version):
                    found.append(f"{platform.name} {version}")
    if sorted(found) != wanted or len(names) != len(wanted):
        session.error(f"dist/ holds {names}, not the sdist and a wheel for each of "
                      f"{', '.join(p.name for p in platforms)} and {', '.join(versions)}")
    session.log(f"dist/: {len(names)} release files")


def check_same_bytes(session, dist, again):
    """Every file of `again`, built a second time, is the same bytes as dist/'s."""
    ours = sorted(p.name for p in pathlib.Path(again).iterdir())
    differing = [n for n in ours if not (pathlib.Path(dist) / n).exists()
                 or (pathlib.Path(again) / n).read_bytes() != (pathlib.Path(dist) / n).read_bytes()]
    if differing:
        session.error(f"not reproducible: {differing} differ between two builds")
    session.log(f"reproducible: {', '.join(ours)} built twice, the same bytes")


# Compiler flags a distribution's packaging passes, which a build from the sdist must take as
# they are: both define _FORTIFY_SOURCE themselves.
USER_FLAGS = {
    "fortify-3": "-Wp,-D_FORTIFY_SOURCE=3",
    "distribution": "-O2 -g -pipe -Wall -Wformat -Werror=format-security "
                    "-Wp,-D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection "
                    "-fcf-protection",
}


def build_with_user_flags(session, interpreter, python, sdist, work):
    """The sdist built here with each of USER_FLAGS as CXXFLAGS: with warnings as errors, none
    of our own flags may clash with them."""
    for name, flags in USER_FLAGS.items():
        interpreter.run(session, *pip_wheel(interpreter.version, python, sdist, pathlib.Path(work) / name),
                        env={"CXXFLAGS": flags})


if __name__ == "__main__":
    sys.exit("tools/release/wheels.py holds the wheels session's steps: run python3 -m nox -s wheels")
