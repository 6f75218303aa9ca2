"""Seal the data set into one Fernet token, or check that a token opens to it.

    python3 tools/data/seal.py            # data/population_density.csv -> data/population_density.token
    python3 tools/data/seal.py --check    # the token opens to the CSV, byte for byte, under the key

The build embeds the token; korvane opens it with the key embedded in the unsealer module, so
seal with that key unless you change both (see CONTRIBUTING.md, "Reseal a new CSV").
"""

import argparse
import os
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = REPO / "data"
# The unsealer module's constants, the one place its key is written.
CONSTANTS = REPO / "src" / "utils" / "unsealer" / "constants.tsv"
PROG = "seal.py"


def embedded_key():
    """The key embedded in korvane's unsealer module, as bytes. The tests, the bench and the
    other tools read it through here."""
    for line in CONSTANTS.read_text("utf-8").splitlines():
        fields = line.split(None, 2)
        if fields[:2] == ["embedded_key", "bytes"]:
            return fields[2].encode()
    raise LookupError(f"{CONSTANTS} has no embedded_key row")


def parser():
    p = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        epilog="Exits 1, with one line on stderr, when a file cannot be read or written, the key "
               "is not a Fernet key, or --check finds that the token does not open to the CSV.")
    p.add_argument("--key",
                   help="the Fernet key to seal or check with: 44 characters of URL-safe base64 "
                        "(default: the key embedded in korvane's unsealer module)")
    p.add_argument("--input", type=pathlib.Path, default=DATA / "population_density.csv",
                   metavar="CSV", help="the plaintext data set to seal (default: %(default)s)")
    p.add_argument("--output", type=pathlib.Path, default=DATA / "population_density.token",
                   metavar="TOKEN", help="the token file to write, or with --check to read "
                                         "(default: %(default)s)")
    p.add_argument("--check", action="store_true",
                   help="write nothing: check that TOKEN opens under the key to exactly the "
                        "bytes of CSV")
    return p


def fail(message):
    sys.exit(f"{PROG}: {message}")


def read(path):
    try:
        return path.read_bytes()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")


def write(path, data):
    """Replaces `path` whole or not at all: a failed write leaves the old token in place."""
    partial = path.with_name(f".{path.name}.partial")
    try:
        partial.write_bytes(data)
        os.replace(partial, path)
    except OSError as e:
        if partial.is_file():
            partial.unlink()
        fail(f"cannot write {path}: {e.strerror}")


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        from cryptography.fernet import Fernet, InvalidToken
    except ImportError:
        fail("needs the cryptography package (python3 -m pip install cryptography)")
    if args.key is None:
        try:
            args.key = embedded_key()
        except (OSError, LookupError) as e:
            fail(f"cannot read the embedded key: {e}")
    try:
        fernet = Fernet(args.key)
    except (ValueError, TypeError):
        fail("--key is not a Fernet key (44 characters of URL-safe base64 encoding 32 bytes)")
    plaintext = read(args.input)
    if args.check:
        token = read(args.output)
        try:
            opened = fernet.decrypt(token)
        except InvalidToken:
            fail(f"{args.output} does not open under this key")
        if opened != plaintext:
            fail(f"{args.output} does not open to {args.input}")
        print(f"{args.output} opens to {args.input}")
        return
    write(args.output, fernet.encrypt(plaintext))
    print(f"{args.output}: {args.output.stat().st_size} bytes")


if __name__ == "__main__":
    main()
