"""The macOS side of one CPython release, for building its extension modules here: its headers
with a macOS pyconfig.h.

    python3 tools/build/macos_python.py --headers ~/.pyenv/versions/3.12.1/include/python3.12 --out build/macos/3.12

writes --out/include/: the release's headers, taken from an interpreter of this machine, with its
Linux pyconfig.h made into a macOS one (render_pyconfig). A macOS module links against no
libpython (the interpreter resolves its symbols when it loads the module), so the headers are
all it needs of the interpreter.

A macOS installation's pyconfig.h is configure's, as Linux's is, and for what the public headers
read of it the two agree but for DARWIN below: the sizes and byte order that differ between
Apple's architectures are set again by pymacconfig.h, which Python.h includes after pyconfig.h
on every platform (one pyconfig.h serves both halves of python.org's universal2 builds). Every
configure fact a release's public headers test must be among REVIEWED, or this tool stops and
names it, so that a new release cannot pass with a fact nobody compared.

Runs on the building interpreter, 3.8 among them.
"""

import argparse
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pyconfig  # noqa: E402

# What configure says on macOS where it says otherwise on Linux, among the facts the public
# headers or the system's own headers read: None, left undefined.
DARWIN = {
    # glibc's <crypt.h>, which 3.8's Python.h includes where configure found it.
    "HAVE_CRYPT_H": None, "HAVE_CRYPT_R": None,
    # configure sets no X/Open or POSIX level on Darwin: either would hide the BSD interfaces.
    "_XOPEN_SOURCE": None, "_XOPEN_SOURCE_EXTENDED": None, "_POSIX_C_SOURCE": None,
    # Debian builds with SystemTap's probes; python.org's macOS builds have no DTrace probes.
    "WITH_DTRACE": None,
}

# The configure facts that 3.8 to 3.15's public headers test, each compared between Linux and
# macOS: the same on both, or in DARWIN.
REVIEWED = set("""
    ALIGNOF_MAX_ALIGN_T ALT_SOABI DOUBLE_IS_ARM_MIXED_ENDIAN_IEEE754
    DOUBLE_IS_BIG_ENDIAN_IEEE754 DOUBLE_IS_LITTLE_ENDIAN_IEEE754 HAVE_ALIGNED_REQUIRED
    HAVE_CLOCK_GETTIME HAVE_COPYSIGN HAVE_CRYPT_H HAVE_CRYPT_R HAVE_CURSES_H HAVE_CURSES_IS_PAD
    HAVE_DECL_ISFINITE HAVE_DECL_ISINF HAVE_DECL_ISNAN HAVE_ERRNO_H HAVE_FINITE HAVE_FORK
    HAVE_GCC_ASM_FOR_MC68881 HAVE_GCC_ASM_FOR_X87 HAVE_HYPOT HAVE_IEEEFP_H HAVE_KQUEUE
    HAVE_NCURSESW_CURSES_H HAVE_NCURSESW_NCURSES_H HAVE_NCURSES_CURSES_H HAVE_NCURSES_H
    HAVE_NCURSES_NCURSES_H HAVE_PTHREAD_H HAVE_PTHREAD_STUBS HAVE_READLINK HAVE_REALPATH
    HAVE_ROUND HAVE_SNPRINTF HAVE_SSIZE_T HAVE_SYS_SELECT_H HAVE_SYS_STAT_H HAVE_SYS_TERMIO_H
    HAVE_SYS_TIME_H HAVE_SYS_TYPES_H HAVE_USABLE_WCHAR_T HAVE_WCHAR_H HAVE__GETPTY
    MVWDELCH_IS_EXPRESSION PYLONG_BITS_IN_DIGIT PY_FORMAT_SIZE_T Py_DEBUG Py_ENABLE_SHARED
    Py_GIL_DISABLED Py_HASH_ALGORITHM Py_STATS Py_TRACE_REFS SIGNED_RIGHT_SHIFT_ZERO_FILLS
    SIZEOF_INT SIZEOF_LONG SIZEOF_LONG_LONG SIZEOF_PID_T SIZEOF_SIZE_T SIZEOF_VOID_P
    SIZEOF_WCHAR_T TIME_WITH_SYS_TIME WINDOW_HAS_FLAGS WITH_DOC_STRINGS WITH_DTRACE
    WITH_MIMALLOC WITH_PYMALLOC WORDS_BIGENDIAN X87_DOUBLE_ROUNDING _GNU_SOURCE _POSIX_THREADS
    _Py_STACK_GROWS_DOWN _XOPEN_SOURCE_EXTENDED
""".split())

def unreviewed_facts(headers):
    """Configure facts the release's public headers test that REVIEWED lacks."""
    return sorted(pyconfig.tested_facts(headers) - REVIEWED)


def render_pyconfig(linux):
    """The Linux pyconfig.h with DARWIN's facts undefined, for macOS builds only."""
    lines = [
        "/* pyconfig.h for macOS, made by tools/build/macos_python.py from the Linux one of the same",
        "   release: not to be edited. */",
        "#if !defined(__APPLE__)",
        '#error "this pyconfig.h is for macOS builds"',
        "#endif",
    ]
    for line in linux.splitlines():
        defined = pyconfig.DEFINE.match(line)
        if defined and defined.group(1) in DARWIN and DARWIN[defined.group(1)] is None:
            line = f"/* #undef {defined.group(1)} (not on macOS) */"
        lines.append(line)
    return "\n".join(lines) + "\n"


def stage_headers(headers, include):
    linux = pyconfig.configured(headers)
    shutil.rmtree(include, ignore_errors=True)
    pyconfig.copy(headers, include, render_pyconfig(linux))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--headers", required=True, type=pathlib.Path,
                        help="the folder holding the release's Python.h on this machine")
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    unreviewed = unreviewed_facts(args.headers)
    if unreviewed:
        sys.exit("macos_python: the headers in %s test configure facts not compared with macOS's "
                 "configure; compare them and add them to REVIEWED (or DARWIN): %s"
                 % (args.headers, ", ".join(unreviewed)))
    args.out.mkdir(parents=True, exist_ok=True)
    stage_headers(args.headers, args.out / "include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
