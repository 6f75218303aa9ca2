"""Which of the release files pip picks for a platform and release: that release's wheel for the
platform, and nothing else, judged by pip itself from the files' tags.

    python3 tools/release/pip_choice.py DIST linux-aarch64 3.8 3.9 ...

Runs on the session's interpreter; pip is this interpreter's. Needs packaging, which nox itself
requires.
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile

from packaging.utils import InvalidWheelFilename, parse_wheel_filename

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from platforms import LINUX_AARCH64, LINUX_X86_64, WINDOWS_X86_64  # noqa: E402

PLATFORMS = {p.name: p for p in (LINUX_X86_64, LINUX_AARCH64, WINDOWS_X86_64)}


def picked(dist, platform, version, dest):
    """The names of the files pip downloads from `dist` alone for CPython `version` on
    `platform` (its first tag) into the fresh folder `dest`."""
    shutil.rmtree(dest, ignore_errors=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "--quiet", "--disable-pip-version-check",
                    "--no-deps", "--no-index", "--find-links", str(dist), "--only-binary", ":all:",
                    "--platform", platform.wheel_tag, "--implementation", "cp",
                    "--python-version", version, "--dest", str(dest), "korvane"],
                   capture_output=True, text=True)
    return sorted(p.name for p in pathlib.Path(dest).iterdir()) if pathlib.Path(dest).exists() else []


def release_of(name):
    """(CPython release, {platform tags}) of the korvane wheel file `name`: ("3.12",
    {"win_amd64"}) for korvane-1.0-cp312-cp312-win_amd64.whl; None for a file that is no wheel of
    korvane for one CPython release and its own ABI."""
    try:
        project, _, _, tags = parse_wheel_filename(name)
    except InvalidWheelFilename:
        return None
    releases = {(tag.interpreter, tag.abi) for tag in tags}
    if project != "korvane" or len(releases) != 1:
        return None
    ((interpreter, abi),) = releases
    if interpreter != abi or not interpreter.startswith("cp3") or not interpreter[3:].isdigit():
        return None
    return f"3.{interpreter[3:]}", {tag.platform for tag in tags}


def is_release_wheel(name, platform, version):
    """`name` is a korvane wheel of `version` for exactly `platform`'s tags, in any order."""
    return release_of(name) == (".".join(version.split(".")[:2]), set(platform.wheel_tags))


def release_wheel(dist, platform, version):
    """The one wheel of `version` for `platform` in `dist`; LookupError where there is not one."""
    found = sorted(p for p in pathlib.Path(dist).glob("korvane-*.whl") if is_release_wheel(p.name, platform, version))
    if len(found) != 1:
        raise LookupError(f"{dist} holds {[p.name for p in found]}, not one {platform.name} wheel of CPython "
                          f"{version}: make the release files first (nox -s wheels)")
    return found[0]


def problems(dist, platform, versions):
    """What pip picks wrongly, one line a release; [] when it picks each release's wheel."""
    found = []
    with tempfile.TemporaryDirectory(prefix="korvane-pip-choice-") as work:
        for version in versions:
            names = picked(dist, platform, version, pathlib.Path(work) / version)
            if len(names) != 1 or not is_release_wheel(names[0], platform, version):
                found.append(f"pip picks {names or 'nothing'} for CPython {version} on {platform.name}")
    return found


def main(argv):
    if len(argv) < 3 or argv[1] not in PLATFORMS:
        raise SystemExit(f"usage: pip_choice.py DIST {{{','.join(PLATFORMS)}}} VERSION...")
    found = problems(argv[0], PLATFORMS[argv[1]], argv[2:])
    for line in found:
        print(line)
    if not found:
        print(f"pip picks the {argv[1]} wheel of each of {', '.join(argv[2:])}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
