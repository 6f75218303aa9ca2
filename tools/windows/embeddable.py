"""python.org's CPython for Windows x64 as its embeddable package (python-X.Y.Z-embed-amd64.zip),
the interpreters the suite runs on under Wine: found, or fetched, and checked file by file.

    python3 tools/windows/embeddable.py             # the checked packages' paths, one a line

Each release pinned in pins/ (python-X.Y.Z-embed-amd64.sha256: every file of the package with its
SHA-256) is taken from the first of:

1. the folder that KORVANE_WINDOWS_PYTHONS names;
2. ../shared/windows beside the checkout, where it is;
3. python.org (KORVANE_PYTHON_ORG_FTP: another address serving the same tree), fetched once into
   ~/.cache/korvane/windows (KORVANE_CACHE: another folder).

Every file of a package must be one the pins list, with the pinned hash, and none may be
missing: a package that differs is refused with the name of the file, wherever it came from.
One that cannot be had anywhere (no network) is reported as unavailable, with what to do.
"""

import hashlib
import os
import pathlib
import shutil
import sys
import tempfile
import urllib.error
import urllib.request
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import failure  # noqa: E402

PINS = HERE / "pins"
PYTHON_ORG_FTP = "https://www.python.org/ftp/python"


class Unavailable(failure.Unavailable):
    """No package of a pinned release could be had: what is missing and how to provide it."""


class Mismatch(failure.Failed):
    """A package whose files are not the pinned ones."""


def pinned_releases(pins=PINS):
    return sorted((p.name.split("-")[1] for p in pins.glob("python-*-embed-amd64.sha256")),
                  key=lambda release: [int(part) for part in release.split(".")])


def package_name(release):
    return f"python-{release}-embed-amd64.zip"


def read_pins(release, pins=PINS):
    """{file name: sha256} of the release's package."""
    lines = (pins / f"python-{release}-embed-amd64.sha256").read_text().splitlines()
    return {name: digest for digest, name in (line.split(None, 1) for line in lines if line.strip())}


def members(archive):
    """{file name: member} of the package; python.org's zip holds the files at its top, a
    repacked one may hold them in one folder."""
    files = [info for info in archive.infolist() if not info.is_dir()]
    tops = {info.filename.split("/", 1)[0] for info in files}
    strip = len(tops) == 1 and all("/" in info.filename for info in files)
    return {info.filename.split("/", 1)[1] if strip else info.filename: info for info in files}


def check(path, release, pins=PINS):
    """Raises Mismatch unless the package at `path` holds exactly the pinned files."""
    expected = read_pins(release, pins)
    try:
        with zipfile.ZipFile(path) as archive:
            found = members(archive)
            for name in sorted(set(found) | set(expected)):
                if name not in expected:
                    raise Mismatch(f"{path}: {name} is not a file of {package_name(release)}")
                if name not in found:
                    raise Mismatch(f"{path}: {name} is missing")
                with archive.open(found[name]) as data:
                    digest = hashlib.sha256(data.read()).hexdigest()
                if digest != expected[name]:
                    raise Mismatch(f"{path}: {name} has SHA-256 {digest}, not the pinned {expected[name]}")
    except zipfile.BadZipFile as error:
        raise Mismatch(f"{path}: not a zip file ({error})") from None


def fetch(release, cache, base, pins=PINS):
    """The release's package from `base` into `cache`, checked before it is kept."""
    target = cache / package_name(release)
    url = f"{base.rstrip('/')}/{release}/{package_name(release)}"
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=cache, suffix=".part", delete=False) as part:
        try:
            with urllib.request.urlopen(url, timeout=60) as response:
                shutil.copyfileobj(response, part)
        except (urllib.error.URLError, OSError) as error:
            part.close()
            os.unlink(part.name)
            reason = getattr(error, "reason", error)
            raise Unavailable(f"{url}: {reason}") from None
    try:
        check(pathlib.Path(part.name), release, pins)
    except Mismatch as error:
        os.unlink(part.name)
        raise Mismatch(f"{url}: {str(error).split(': ', 1)[1]}") from None
    os.replace(part.name, target)
    return target


def folders(environ=os.environ):
    """The folders to take packages from, in order."""
    named = environ.get("KORVANE_WINDOWS_PYTHONS")
    if named:
        return [pathlib.Path(named)]
    shared = ROOT.parent / "shared" / "windows"
    return [shared] if shared.is_dir() else []


def cache_folder(environ=os.environ):
    base = environ.get("KORVANE_CACHE") or pathlib.Path.home() / ".cache" / "korvane"
    return pathlib.Path(base) / "windows"


def find(environ=os.environ, pins=PINS):
    """The checked package of every release pinned in `pins`, {release: path}. Raises Unavailable
    when one cannot be had, Mismatch when one differs from its pins."""
    found, missing = {}, []
    cache = cache_folder(environ)
    for release in pinned_releases(pins):
        name = package_name(release)
        path = next((f / name for f in folders(environ) if (f / name).is_file()), None) \
            or (cache / name if (cache / name).is_file() else None)
        if path is None:
            try:
                path = fetch(release, cache, environ.get("KORVANE_PYTHON_ORG_FTP") or PYTHON_ORG_FTP, pins)
            except Unavailable as error:
                missing.append(f"{name} ({error})")
                continue
        else:
            check(path, release, pins)
        found[release] = path
    if missing:
        raise Unavailable(
            f"python.org's CPython for Windows could not be had: {'; '.join(missing)}. Put "
            f"{' and '.join(map(package_name, pinned_releases(pins)))} into a folder and name it in "
            f"KORVANE_WINDOWS_PYTHONS, or into {cache}")
    return found


def at_hand(environ=os.environ, pins=PINS):
    """{release: path} of the checked packages to be had without a network: from the folders and
    the cache. A package that differs from its pins raises Mismatch."""
    found = {}
    for release in pinned_releases(pins):
        name = package_name(release)
        path = next((f / name for f in [*folders(environ), cache_folder(environ)] if (f / name).is_file()), None)
        if path is not None:
            check(path, release, pins)
            found[release] = path
    return found


def main():
    try:
        for path in find().values():
            print(path)
    except (Unavailable, Mismatch) as error:
        sys.exit(f"embeddable: {error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
