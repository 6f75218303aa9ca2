"""A Debian unstable root with the CPython releases this machine lacks, and commands run in it.

Debian unstable carries the current 3.13 and 3.14, 3.15 and their debug builds, each with its
headers and venv, a current g++, MinGW-w64 for the Universal CRT and Wine 10 (the windows and
windows-run nox sessions). ``ensure`` makes the root with mmdebstrap (about three minutes;
needs root, and installs mmdebstrap with apt-get when it is missing); ``run`` runs a command in
it, with folders of this machine bound in at the same paths, so that a venv or build made there
lives in this machine's checkout. The root stays until removed, and is made again when the
package list below changes.

    python3 tools/debian_root.py ensure
    python3 tools/debian_root.py run --bind "$PWD" -- python3.14 -V
"""

import argparse
import fcntl
import glob
import hashlib
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

from failure import Failed, Unavailable

DEFAULT_ROOT = pathlib.Path(os.environ.get(
    "KORVANE_DEBIAN_ROOT", pathlib.Path.home() / ".cache" / "korvane" / "debian-unstable"))

# The checkout this script is in, which every command run in the root through invocation() sees.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The CPython releases Debian unstable carries, for every architecture.
UNSTABLE_RELEASES = ("3.13", "3.14", "3.15")
# Interpreter packages by version, and what the test command needs besides them.
PACKAGES = [
    *(f"python{v}{part}" for v in UNSTABLE_RELEASES for part in ("", "-dev", "-venv")),
    "python3.14-dbg", "python3.15-dbg",
    "g++", "git", "binutils", "ca-certificates",
    # 3.8's Python.h includes <crypt.h>, which unstable's libc6-dev no longer carries.
    "libcrypt-dev",
    # The Windows x64 cross compiler for the Universal CRT (not in Debian 12), and Wine 10 to run
    # python.org's CPython for Windows on the modules it builds (Debian 12's Wine 8 cannot load
    # cryptography's wheels).
    "g++-mingw-w64-ucrt64", "wine", "wine64",
    # Clang with LLVM's C++ library, the compiler of every Mac, and lld, whose ld64.lld links
    # the macOS modules; the Linux aarch64 cross compiler.
    "clang", "libc++-dev", "libc++abi-dev", "lld", "g++-aarch64-linux-gnu",
]
STAMP = ".korvane-packages"

# What the root's pip needs from this machine to reach PyPI as this machine does: the
# certificate files that the environment names, and pip's site-wide configuration files (a
# user's own may name folders of this machine, which the root does not have).
CERT_VARIABLES = ["PIP_CERT", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"]
PIP_CONFIG_FILES = ["/etc/pip.conf", "/etc/xdg/pip/pip.conf", "/etc/xdg/pip/constraints.txt"]
# Passed into the root; anything else of this machine's environment is left out.
PASSED_VARIABLES = ["CI", "TERM", "PYTHONHASHSEED", "SOURCE_DATE_EPOCH", "NOX_DEFAULT_VENV_BACKEND"]


def fail(message):
    raise Failed(f"debian_root: {message}")


def stamp_of(suite, packages, variant="apt", architectures=()):
    """What a root's stamp holds: the hash of what it was made from."""
    made_from = [suite, variant, *architectures, *packages]
    return hashlib.sha256("\n".join(made_from).encode()).hexdigest() + "\n"


def debian_mirror():
    """The Debian mirror this machine's apt uses, so that the root comes from the same place."""
    sources = glob.glob("/etc/apt/sources.list.d/*.sources") + ["/etc/apt/sources.list"]
    for path in sources:
        try:
            text = pathlib.Path(path).read_text()
        except OSError:
            continue
        for line in text.splitlines():
            words = line.split()
            if path.endswith(".sources") and words[:1] == ["URIs:"]:
                candidates = words[1:]
            elif words[:1] == ["deb"]:
                candidates = [w for w in words[1:] if "://" in w][:1]
            else:
                continue
            for uri in candidates:
                if uri.rstrip("/").endswith("/debian"):
                    return uri
    fail("no Debian mirror in this machine's apt sources; pass --mirror URL")


def ensure(root, mirror=None):
    """Makes the root unless it is made with today's PACKAGES."""
    make(root, "unstable", PACKAGES, mirror, finish=copy_network_settings)


def made(root, stamp):
    path = pathlib.Path(root) / STAMP
    return path.exists() and path.read_text() == stamp


def make(root, suite, packages, mirror=None, variant="apt", architectures=(), finish=None):
    """Makes `root`, Debian `suite` with `packages`, by mmdebstrap (its `variant`, for
    `architectures`, this machine's by default), unless it is made from the same already; then
    `finish(partial)` before it takes its place. The one maker of every root: one process at a
    time makes a root, a second waiting for the first's rather than making it again. Raises
    Unavailable where the root cannot be made here."""
    root = pathlib.Path(root)
    stamp = stamp_of(suite, packages, variant, architectures)
    if made(root, stamp):
        return
    root.parent.mkdir(parents=True, exist_ok=True)
    with open(root.with_name(root.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if made(root, stamp):
            return
        if os.geteuid() != 0:
            raise Unavailable(f"making {root} needs root (mmdebstrap and chroot); run as root, or "
                              f"make it once with 'sudo python3 {__file__} ensure'")
        if shutil.which("mmdebstrap") is None:
            installed = subprocess.run(["apt-get", "update", "-qq"]).returncode == 0 and \
                subprocess.run(["apt-get", "install", "-y", "-qq", "mmdebstrap"]).returncode == 0
            if not installed:
                raise Unavailable("mmdebstrap is not installed and apt-get could not install it")
        source = mirror or debian_mirror()
        partial = root.with_name(root.name + ".partial")
        shutil.rmtree(partial, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
        print(f"debian_root: making {root}", file=sys.stderr, flush=True)
        done = subprocess.run([
            "mmdebstrap", "--quiet", f"--variant={variant}", "--mode=root",
            *([f"--architectures={','.join(architectures)}"] if architectures else []),
            # The archive's Release file can be past its Valid-Until date where it is mirrored.
            "--aptopt=Acquire::Check-Valid-Until \"false\"",
            "--include=" + ",".join(packages), suite, str(partial), source])
        if done.returncode:
            shutil.rmtree(partial, ignore_errors=True)
            raise Unavailable(f"mmdebstrap could not make Debian {suite} from {source} "
                              f"(exit status {done.returncode})")
        if finish:
            finish(partial)
        partial.rename(root)
        (root / STAMP).write_text(stamp)


def copy_network_settings(root):
    """Puts this machine's certificates and pip configuration at the same paths in the root."""
    names = {os.environ[v] for v in CERT_VARIABLES if os.environ.get(v)}
    names.update(os.path.expanduser(p) for p in PIP_CONFIG_FILES)
    for name in sorted(names):
        if os.path.isfile(name):
            target = pathlib.Path(str(root) + os.path.abspath(name))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(name, target)


def _chroot_line(root, binds, cwd, argv, settings=()):
    """The command line that runs `argv` in the root, in a mount namespace of its own that binds
    `binds`, /proc and a fresh /dev/shm, all gone when the command ends."""
    root = os.path.abspath(root)
    # This machine's tools by their paths: the command's own PATH may name only the root's folders.
    tool = {name: shutil.which(name) or fail(f"{name} is not installed")
            for name in ("unshare", "sh", "mkdir", "mount", "chroot")}
    steps = ["set -e"]
    for folder in binds:
        folder = os.path.abspath(folder)
        steps.append(f"{tool['mkdir']} -p {shlex.quote(root + folder)}")
        steps.append(f"{tool['mount']} --rbind {shlex.quote(folder)} {shlex.quote(root + folder)}")
    steps.append(f"{tool['mount']} -t proc proc {shlex.quote(root + '/proc')}")
    steps.append(f"{tool['mount']} -t tmpfs tmpfs {shlex.quote(root + '/dev/shm')}")
    inner = f"cd {shlex.quote(cwd)} && exec {shlex.join(argv)}"
    steps.append(f"exec {tool['chroot']} {shlex.quote(root)} /bin/sh -c {shlex.quote(inner)}")
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/root", "LANG": "C.UTF-8"}
    for name, value in os.environ.items():
        if name in PASSED_VARIABLES or name in CERT_VARIABLES or name.startswith("PIP_"):
            # A setting that names a file of this machine only the root lacks is left out.
            if not value.startswith("/") or os.path.exists(root + value):
                env[name] = value
    env.update(settings)
    return [tool["unshare"], "--mount", "--propagation", "private", tool["sh"], "-c",
            "; ".join(steps)], env


def command(argv, binds=(), env=None):
    """The command line that runs `argv` in the root: the one way every tool and session runs
    something there. Through this script, as a program: the checkout and the folders `binds`
    bound in at their own paths, the variables `env` set. Makes the root first where it is not
    made yet."""
    ensure(DEFAULT_ROOT)
    folders = [f"--bind={folder}" for folder in (CHECKOUT, *binds)]
    settings = [f"--env={name}={value}" for name, value in (env or {}).items()]
    return [sys.executable, os.path.abspath(__file__), "run", *folders, *settings, "--", *map(str, argv)]


def _run(root, binds, argv, cwd=None, settings=()):
    if not (pathlib.Path(root) / STAMP).exists():
        fail(f"{root} is not made yet: run 'python3 tools/debian_root.py ensure'")
    line, env = _chroot_line(root, binds, cwd or os.getcwd(), argv, settings)
    return subprocess.run(line, env=env).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=str(DEFAULT_ROOT),
                        help="where the root lives (default: %(default)s, or $KORVANE_DEBIAN_ROOT)")
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("ensure", help="make the root unless it is made")
    make.add_argument("--mirror", help="the Debian mirror (default: the one apt uses here)")
    inside = commands.add_parser("run", help="run a command in the root")
    inside.add_argument("--bind", action="append", default=[],
                        help="a folder to bind at the same path in the root (repeatable)")
    inside.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the command (repeatable)")
    inside.add_argument("argv", nargs=argparse.REMAINDER, help="the command, after --")
    args = parser.parse_args()
    if args.command == "ensure":
        ensure(args.root, args.mirror)
        return 0
    argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
    if not argv:
        parser.error("run needs a command")
    settings = [item.split("=", 1) for item in args.env]
    if any(len(pair) != 2 for pair in settings):
        parser.error("--env takes NAME=VALUE")
    return _run(args.root, args.bind, argv, settings=settings)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as error:
        sys.exit(str(error))
