"""python.org's CPython for Windows, as its embeddable package, made ready to run the suite under
Wine (the windows-run nox session), and our cross-built modules made into a wheel for it.

    python3 tools/windows/wine_python.py wheel --metadata DIR --tag cp312-cp312-win_amd64 \\
        --out DIR build/windows/3.12/build/*.pyd
    python3 tools/windows/wine_python.py install --embed python-3.12.4-embed-amd64.zip --out DIR WHEEL...

`wheel` writes korvane's wheel for Windows: the Python package, the two .pyd files in
korvane/src/utils, and the .dist-info of scikit-build-core's metadata hook (`--metadata`, which
holds the licences) with the wheel's own tag and RECORD.

`install` unpacks the embeddable package into a fresh `--out` and installs the wheels into its
Lib\\site-packages by unpacking them, as pip would (none of ours needs a script or a .pth file).
That package runs isolated: it has no pip and reads its import path only from the ._pth file
beside python.exe, to which Lib\\site-packages is added.
"""

import argparse
import base64
import hashlib
import pathlib
import shutil
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "korvane"
SITE = "Lib/site-packages"
# A fixed date for every file in the wheel (zip's own epoch).
DATE = (1980, 1, 1, 0, 0, 0)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def make_wheel(metadata, tag, pyds, out):
    (info,) = pathlib.Path(metadata).glob("*.dist-info")
    files = {}
    for path in sorted(PACKAGE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            files[f"korvane/{path.relative_to(PACKAGE).as_posix()}"] = path.read_bytes()
    for pyd in map(pathlib.Path, pyds):
        files[f"korvane/src/utils/{pyd.name}"] = pyd.read_bytes()
    for path in sorted(info.rglob("*")):
        if path.is_file() and path.name not in ("WHEEL", "RECORD"):
            files[f"{info.name}/{path.relative_to(info).as_posix()}"] = path.read_bytes()
    wheel = [line for line in (info / "WHEEL").read_text().splitlines() if not line.startswith("Tag:")]
    files[f"{info.name}/WHEEL"] = ("\n".join(wheel + [f"Tag: {tag}"]) + "\n").encode()
    record = [record_line(name, data) for name, data in files.items()] + [f"{info.name}/RECORD,,"]
    files[f"{info.name}/RECORD"] = ("\n".join(record) + "\n").encode()

    name, version = info.name[:-len(".dist-info")].split("-")
    target = pathlib.Path(out) / f"{name}-{version}-{tag}.whl"
    target.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in files.items():
            archive.writestr(zipfile.ZipInfo(member, DATE), data)
    print(target)
    return target


def install(embed, out, wheels):
    out = pathlib.Path(out)
    shutil.rmtree(out, ignore_errors=True)
    with zipfile.ZipFile(embed) as archive:
        archive.extractall(out)
    # The package's files may sit in a folder of its own name.
    (pth,) = list(out.glob("python3*._pth")) or list(out.glob("*/python3*._pth"))
    if pth.parent != out:
        for path in pth.parent.iterdir():
            path.rename(out / path.name)
        pth.parent.rmdir()
        pth = out / pth.name
    lines = pth.read_text().splitlines()
    # After the stdlib zip and `.`.
    lines.insert(lines.index(".") + 1, SITE.replace("/", "\\"))
    pth.write_text("\r\n".join(lines) + "\r\n")
    site = out / SITE
    site.mkdir(parents=True)
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as archive:
            if any(n.split("/")[0].endswith(".data") for n in archive.namelist()):
                sys.exit(f"wine_python: {wheel} has a .data folder, which unpacking does not install")
            archive.extractall(site)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    wheel = commands.add_parser("wheel", help="korvane's wheel for Windows from cross-built modules")
    wheel.add_argument("--metadata", required=True, help="the folder holding korvane's .dist-info")
    wheel.add_argument("--tag", required=True, help="the wheel's tag, cp3XY-cp3XY-win_amd64")
    wheel.add_argument("--out", required=True)
    wheel.add_argument("pyds", nargs=2, metavar="PYD")
    setup = commands.add_parser("install", help="the embeddable package with the wheels in it")
    setup.add_argument("--embed", required=True, help="python-3.X.Y-embed-amd64.zip")
    setup.add_argument("--out", required=True)
    setup.add_argument("wheels", nargs="+", metavar="WHEEL")
    args = parser.parse_args()
    if args.command == "wheel":
        make_wheel(args.metadata, args.tag, args.pyds, args.out)
    else:
        install(args.embed, args.out, args.wheels)
    return 0


if __name__ == "__main__":
    sys.exit(main())
