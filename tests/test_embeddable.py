"""tools/windows/embeddable.py, which finds or fetches python.org's CPython for Windows for the
suite's run under Wine and checks every file against the pinned hashes: here on a made-up
release, served from this machine."""

import contextlib
import functools
import hashlib
import http.server
import io
import threading
import zipfile

import pytest

from support import tool

embeddable = tool("windows/embeddable")

RELEASE = "3.99.1"
FILES = {"python.exe": b"MZ not really", "python399._pth": b"python399.zip\r\n.\r\n",
         "python399.zip": b"PK stand-in"}


def package(files, folder=""):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        for name, content in files.items():
            archive.writestr(folder + name, content)
    return data.getvalue()


@pytest.fixture
def pins(tmp_path):
    folder = tmp_path / "pins"
    folder.mkdir()
    (folder / f"python-{RELEASE}-embed-amd64.sha256").write_text(
        "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in FILES.items()))
    return folder


@contextlib.contextmanager
def python_org(served):
    """A server of python.org's layout on this machine, serving `served` as the package; its
    address."""
    root = served.parent.parent
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(root))
    handler.log_message = lambda *args: None
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            yield f"http://127.0.0.1:{server.server_address[1]}"
        finally:
            server.shutdown()


def environment(tmp_path, **settings):
    (tmp_path / "none").mkdir(exist_ok=True)
    return {"KORVANE_WINDOWS_PYTHONS": str(tmp_path / "none"), "KORVANE_CACHE": str(tmp_path / "cache"),
            **settings}


def serve(tmp_path, data):
    served = tmp_path / "ftp" / RELEASE / embeddable.package_name(RELEASE)
    served.parent.mkdir(parents=True)
    served.write_bytes(data)
    return served


def test_a_package_is_fetched_checked_and_kept(tmp_path, pins):
    with python_org(serve(tmp_path, package(FILES))) as address:
        found = embeddable.find(environment(tmp_path, KORVANE_PYTHON_ORG_FTP=address), pins)
    assert found[RELEASE].parent == tmp_path / "cache" / "windows"
    # Then from the cache, with the server gone.
    assert embeddable.find(environment(tmp_path, KORVANE_PYTHON_ORG_FTP="http://127.0.0.1:9"),
                           pins) == found


@pytest.mark.parametrize("files, named", [
    ({**FILES, "python.exe": b"MZ altered"}, "python.exe has SHA-256"),
    ({**FILES, "extra.dll": b"MZ"}, "extra.dll is not a file of"),
    ({k: v for k, v in FILES.items() if k != "python399.zip"}, "python399.zip is missing"),
])
def test_a_package_that_differs_from_its_pins_is_refused_by_file(tmp_path, pins, files, named):
    with python_org(serve(tmp_path, package(files))) as address:
        with pytest.raises(embeddable.Mismatch, match=named):
            embeddable.find(environment(tmp_path, KORVANE_PYTHON_ORG_FTP=address), pins)
    assert not any((tmp_path / "cache").rglob("*.zip"))


def test_no_network_is_reported_with_what_to_do(tmp_path, pins):
    with pytest.raises(embeddable.Unavailable) as raised:
        embeddable.find(environment(tmp_path, KORVANE_PYTHON_ORG_FTP="http://127.0.0.1:9"), pins)
    assert f"python-{RELEASE}-embed-amd64.zip" in str(raised.value)
    assert "KORVANE_WINDOWS_PYTHONS" in str(raised.value)


def test_a_named_folder_comes_first_and_is_checked_too(tmp_path, pins):
    # Repacked with its files in one folder, as the shared copies are.
    named = tmp_path / "named"
    named.mkdir()
    (named / embeddable.package_name(RELEASE)).write_bytes(package(FILES, f"python-{RELEASE}/"))
    settings = {"KORVANE_WINDOWS_PYTHONS": str(named), "KORVANE_PYTHON_ORG_FTP": "http://127.0.0.1:9"}
    assert embeddable.find(environment(tmp_path, **settings), pins) == {
        RELEASE: named / embeddable.package_name(RELEASE)}
    (named / embeddable.package_name(RELEASE)).write_bytes(package({**FILES, "python.exe": b""}))
    with pytest.raises(embeddable.Mismatch, match="python.exe"):
        embeddable.find(environment(tmp_path, **settings), pins)
