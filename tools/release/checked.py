"""What the release checks share: what every cross-built wheel is checked for as a wheel,
whatever its platform (check_windows.py, macho.py): its WHEEL file, its RECORD, its licence
files and the METADATA the manylinux wheel of the same release has; and how each check reports
(runtime_code.py too)."""

import base64
import csv
import hashlib
import pathlib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]


def licence_files():
    """pyproject.toml's license-files, the one list of them."""
    # Imported here, not at the top: the suite imports this module (through runtime_code.py)
    # on 3.8 to 3.10 too, which have no tomllib.
    try:
        import tomllib
    except ImportError:
        import tomli as tomllib
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["license-files"]


def read_wheel(path):
    """{name: bytes} of the wheel's files, and its .dist-info folder's name."""
    with zipfile.ZipFile(path) as archive:
        files = {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}
    (info,) = {name.split("/")[0] for name in files if name.split("/")[0].endswith(".dist-info")}
    return files, info


def wheel_problems(path, files, info, tag, metadata_folders=()):
    """What is wrong with the wheel at `path` as a wheel: its WHEEL file names `tag` alone and
    not purelib, its RECORD holds each file's hash and size and no other file, it carries the
    licence files, and its METADATA is that of the manylinux wheel of its release beside it or
    in `metadata_folders`."""
    found = []
    wheel = files[f"{info}/WHEEL"].decode().splitlines()
    tags = [line for line in wheel if line.startswith("Tag:")]
    if tags != [f"Tag: {tag}"]:
        found.append(f"WHEEL's tags {tags} are not its name's")
    if "Root-Is-Purelib: false" not in wheel:
        found.append("WHEEL does not say Root-Is-Purelib: false")
    record = {row[0]: row[1:] for row in csv.reader(files[f"{info}/RECORD"].decode().splitlines()) if row}
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if name != f"{info}/RECORD" and record.get(name) != [f"sha256={digest}", str(len(data))]:
            found.append(f"RECORD has no right hash and size for {name}")
    if set(record) != set(files):
        found.append(f"RECORD and the wheel's files differ: {sorted(set(record) ^ set(files))}")
    for licence in licence_files():
        if f"{info}/licenses/{licence}" not in files:
            found.append(f"no {licence} among its licence files")
    stem = path.name.rsplit("-", 1)[0]
    linux = sorted(w for folder in [path.parent, *map(pathlib.Path, metadata_folders)]
                   for w in folder.glob(f"{stem}-manylinux*.whl"))
    if linux:
        with zipfile.ZipFile(linux[0]) as archive:
            if archive.read(f"{info}/METADATA") != files[f"{info}/METADATA"]:
                found.append(f"its METADATA differs from {linux[0].name}'s")
    return found


def report(label, problems):
    """Prints `label` as ok or FAIL, with each problem under it; whether it failed."""
    print(f"{'FAIL' if problems else 'ok  '} {label}")
    for problem in problems:
        print(f"     {problem}")
    return bool(problems)
