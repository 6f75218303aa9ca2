"""tools/data/seal.py, which seals a CSV into the token that the build embeds."""

import errno
import os
import subprocess
import sys

import pytest

from support import KEY, OTHER_KEY, REPO, tool

SEAL = REPO / "tools" / "data" / "seal.py"
# Opening a folder as a file: "Is a directory" on POSIX, "Permission denied" on Windows.
FOLDER_ERROR = os.strerror(errno.EACCES if os.name == "nt" else errno.EISDIR)
NO_DIR_TOKEN = os.path.join("no", "such", "dir", "my.token")


def seal(tmp_path, *argv):
    # Without warnings: on 3.8 cryptography warns at import that its support is deprecated.
    return subprocess.run([sys.executable, "-W", "ignore", str(SEAL), *argv], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def csv(tmp_path):
    path = tmp_path / "my.csv"
    path.write_bytes(b"a,b\n1,2\n")
    return path


def test_every_option_is_explained():
    actions = tool("data/seal").parser()._actions
    assert {a.dest for a in actions} == {"help", "key", "input", "output", "check"}
    assert all(a.help for a in actions), [a.dest for a in actions if not a.help]


def test_seals_and_checks(tmp_path, csv):
    token = tmp_path / "my.token"
    assert seal(tmp_path, "--input", str(csv), "--output", str(token)).returncode == 0
    from cryptography.fernet import Fernet

    assert Fernet(KEY).decrypt(token.read_bytes()) == csv.read_bytes()
    assert seal(tmp_path, "--input", str(csv), "--output", str(token), "--check").returncode == 0
    done = seal(tmp_path, "--input", str(csv), "--output", str(token), "--check",
                "--key", OTHER_KEY.decode())
    assert (done.returncode, done.stderr) == (1, f"seal.py: {token} does not open under this key\n")


@pytest.mark.parametrize("argv, message", [
    (["--input", "missing.csv"], "cannot read missing.csv: No such file or directory"),
    (["--input", "."], f"cannot read .: {FOLDER_ERROR}"),
    (["--key", "short"], "--key is not a Fernet key"),
    (["--key", "\u00e9" * 44], "--key is not a Fernet key"),
    (["--output", "no/such/dir/my.token"], f"cannot write {NO_DIR_TOKEN}: No such file"),
    (["--output", "missing.token", "--check"], "cannot read missing.token: No such file"),
])
def test_a_bad_file_or_key_is_one_line_of_error(tmp_path, csv, argv, message):
    done = seal(tmp_path, "--input", str(csv), "--output", "my.token", *argv)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"seal.py: {message}"), done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["my.csv"]


def test_a_failed_write_keeps_the_old_token(tmp_path, csv):
    token = tmp_path / "my.token"
    token.write_bytes(b"old")
    (tmp_path / ".my.token.partial").mkdir()  # where the new token would be written first
    done = seal(tmp_path, "--input", str(csv), "--output", str(token))
    assert done.returncode == 1 and "cannot write" in done.stderr
    assert token.read_bytes() == b"old"
