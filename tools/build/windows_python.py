"""The Windows x64 side of one CPython release, for building its extension modules here with
MinGW-w64: its headers with a Windows pyconfig.h, and an import library for pythonXY.dll.

    python3 tools/build/windows_python.py --version 3.12 --headers ~/.pyenv/versions/3.12.1/include/python3.12 --out build/windows/3.12

writes, under --out:

- include/: the release's headers, taken from an interpreter of this machine, with its Linux
  pyconfig.h replaced by ours (render_pyconfig). A Windows installation's pyconfig.h is
  CPython's PC/pyconfig.h(.in): one hand-written file, not made by configure. FACTS below holds
  what it says for x64 that the headers read, per release. Two checks keep it right: the sizes
  it states are compared with the cross compiler's own by static_asserts in the header itself,
  in every file compiled against it; and every configure fact the release's public headers test
  must be decided in FACTS, defined or left undefined, or this tool stops and names it, so a
  new release cannot pass with a fact nobody looked at.
- pythonXY.def and libpythonXY.dll.a: every function and variable the headers, read as on
  Windows, declare as imported from the interpreter's DLL, and the import library dlltool makes
  from that list. A module that uses anything else fails to link.
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pyconfig  # noqa: E402

TRIPLET = "x86_64-w64-mingw32ucrt"  # MinGW-w64 for the Universal CRT
# The minor releases whose PC/pyconfig.h facts below are reviewed: a new release is added here
# once its facts are (pyproject.toml's classifiers say which releases are supported).
RELEASES = range(8, 16)  # 3.8 to 3.15

# What PC/pyconfig.h(.in) states for x64 builds that the public headers read: name, value
# (None: left undefined there, as the Windows build has it), and the minor releases that state
# it. Only what a release's headers test appears here; the rest of that file configures the
# interpreter's own sources.
ALL = (RELEASES[0], RELEASES[-1])
FACTS = [
    # The platform, and the interpreter as a DLL whose declarations extensions import.
    ("MS_WIN32", "", ALL), ("MS_WIN64", "", ALL), ("MS_WINDOWS", "", ALL),
    ("NT_THREADS", "", ALL), ("WITH_THREAD", "", ALL),
    ("Py_ENABLE_SHARED", "1", ALL), ("MS_COREDLL", "", ALL), ("HAVE_DECLSPEC_DLL", "", ALL),
    ("PLATFORM", '"win32"', ALL), ("COMPILER", '"[gcc]"', ALL),
    ("PYD_PLATFORM_TAG", '"win_amd64"', (13, 15)),
    # Type sizes (checked against the compiler below).
    ("SIZEOF_VOID_P", "8", ALL), ("SIZEOF_SIZE_T", "8", ALL), ("SIZEOF_TIME_T", "8", ALL),
    ("SIZEOF_OFF_T", "4", ALL), ("SIZEOF_FPOS_T", "8", ALL), ("SIZEOF_HKEY", "8", ALL),
    ("SIZEOF_SHORT", "2", ALL), ("SIZEOF_INT", "4", ALL), ("SIZEOF_LONG", "4", ALL),
    ("SIZEOF_LONG_LONG", "8", ALL), ("SIZEOF_DOUBLE", "8", ALL), ("SIZEOF_FLOAT", "4", ALL),
    ("SIZEOF_WCHAR_T", "2", ALL), ("SIZEOF__BOOL", "1", ALL),
    ("SIZEOF_PID_T", "SIZEOF_INT", ALL),
    ("ALIGNOF_SIZE_T", "8", (12, 15)), ("ALIGNOF_LONG", "4", (12, 15)),
    ("ALIGNOF_MAX_ALIGN_T", "8", (12, 15)),
    ("LONG_BIT", "32", ALL), ("WORD_BIT", "32", ALL),
    ("PY_LONG_LONG", "long long", ALL), ("PY_LLONG_MIN", "LLONG_MIN", ALL),
    ("PY_LLONG_MAX", "LLONG_MAX", ALL), ("PY_ULLONG_MAX", "ULLONG_MAX", ALL),
    ("PY_UINT32_T", "uint32_t", (12, 15)), ("PY_UINT64_T", "uint64_t", (12, 15)),
    ("PY_INT32_T", "int32_t", (12, 15)), ("PY_INT64_T", "int64_t", (12, 15)),
    ("HAVE_PY_SSIZE_T", "1", ALL), ("PY_SSIZE_T_MAX", "LLONG_MAX", ALL),
    ("DOUBLE_IS_LITTLE_ENDIAN_IEEE754", "1", ALL),
    ("HAVE_LARGEFILE_SUPPORT", "", ALL),
    # Build options of the released DLL.
    ("WITH_PYMALLOC", "1", ALL), ("WITH_DOC_STRINGS", "1", ALL),
    ("WITH_MIMALLOC", "1", (13, 15)),
    ("Py_DEBUG", None, ALL), ("Py_TRACE_REFS", None, ALL), ("Py_STATS", None, ALL),
    ("Py_GIL_DISABLED", None, ALL),
    ("Py_REMOTE_DEBUG", None, (8, 13)), ("Py_REMOTE_DEBUG", "1", (14, 15)),
    ("WITH_DTRACE", None, ALL), ("WITH_FREELISTS", None, ALL),
    ("EXPERIMENTAL_ISOLATED_SUBINTERPRETERS", None, ALL),
    ("WITH_DECIMAL_CONTEXTVAR", "1", ALL),
    ("HAVE_DYNAMIC_LOADING", "", ALL),
    # Headers and library functions the Windows C runtime has, and those it lacks.
    ("HAVE_WCHAR_H", "1", ALL), ("HAVE_SYS_STAT_H", "1", ALL), ("HAVE_SYS_TYPES_H", "1", ALL),
    ("HAVE_ERRNO_H", "1", ALL), ("HAVE_SIGNAL_H", "1", ALL), ("HAVE_FCNTL_H", "1", ALL),
    ("HAVE_STDDEF_H", "1", ALL), ("HAVE_IO_H", "", ALL), ("HAVE_PROCESS_H", "1", ALL),
    ("HAVE_CLOCK", "", ALL), ("HAVE_STRFTIME", "", ALL), ("HAVE_GETPID", "", ALL),
    ("HAVE_STDARG_PROTOTYPES", "", (8, 11)),
    ("HAVE_COPYSIGN", "1", (8, 10)), ("HAVE_DECL_ISINF", "1", (8, 10)),
    ("HAVE_DECL_ISNAN", "1", (8, 10)),
    ("HAVE_UNISTD_H", None, ALL), ("HAVE_SYS_TIME_H", None, ALL),
    ("HAVE_SYS_SELECT_H", None, ALL), ("HAVE_PTHREAD_H", None, ALL),
    ("HAVE_PTHREAD_STUBS", None, ALL), ("_POSIX_THREADS", None, ALL),
    ("HAVE_FORK", None, ALL), ("HAVE_DLOPEN", None, ALL), ("HAVE_DECL_RTLD_NOW", None, ALL),
    ("HAVE_CLOCK_GETTIME", None, ALL), ("HAVE_READLINK", None, ALL),
    ("HAVE_REALPATH", None, ALL), ("HAVE_KQUEUE", None, ALL), ("HAVE_SSIZE_T", None, ALL),
    ("HAVE_LANGINFO_H", None, ALL), ("HAVE_IEEEFP_H", None, ALL), ("HAVE_FINITE", None, ALL),
    ("HAVE_DECL_ISFINITE", None, ALL), ("HAVE_HYPOT", None, ALL), ("HAVE_ROUND", None, ALL),
    ("HAVE_SNPRINTF", None, ALL), ("HAVE_STD_ATOMIC", None, ALL),
    ("HAVE_BUILTIN_ATOMIC", None, ALL), ("HAVE_GCC_ASM_FOR_X87", None, ALL),
    ("HAVE_GCC_ASM_FOR_X64", None, ALL), ("HAVE_GCC_ASM_FOR_MC68881", None, ALL),
    ("X87_DOUBLE_ROUNDING", None, ALL), ("HAVE_ALIGNED_REQUIRED", None, ALL),
    ("HAVE_USABLE_WCHAR_T", None, ALL), ("HAVE_NON_UNICODE_WCHAR_T_REPRESENTATION", None, ALL),
    ("HAVE_SIGACTION", None, ALL), ("HAVE_SIGALTSTACK", None, ALL), ("HAVE_TIMES", None, ALL),
    ("HAVE_SEM_TIMEDWAIT", None, ALL), ("HAVE_PTHREAD_CONDATTR_SETCLOCK", None, ALL),
    ("HAVE_PROCESS_VM_READV", None, ALL), ("HAVE_BACKTRACE", None, ALL),
    ("HAVE_EXECINFO_H", None, ALL), ("HAVE_GCC_UINT128_T", None, ALL),
    ("PY_HAVE_PERF_TRAMPOLINE", None, ALL), ("PYMALLOC_USE_HUGEPAGES", None, ALL),
    ("_Py_HAVE_LIBGCC_EH_FRAME_REGISTRATION", None, ALL),
    ("_Py_HAVE_PR_SET_VMA_ANON_NAME", None, ALL),
    ("HAVE_CRYPT_H", None, ALL), ("HAVE_CRYPT_R", None, ALL), ("HAVE__GETPTY", None, ALL),
    ("HAVE_SYS_TERMIO_H", None, ALL), ("HAVE_NCURSES_H", None, ALL), ("HAVE_CURSES_H", None, ALL),
    ("HAVE_NCURSESW_CURSES_H", None, ALL), ("HAVE_NCURSESW_NCURSES_H", None, ALL),
    ("HAVE_NCURSES_CURSES_H", None, ALL), ("HAVE_NCURSES_NCURSES_H", None, ALL),
    ("HAVE_CURSES_IS_PAD", None, ALL), ("WINDOW_HAS_FLAGS", None, ALL),
    ("MVWDELCH_IS_EXPRESSION", None, ALL), ("SETPGRP_HAVE_ARG", None, ALL),
    ("TIME_WITH_SYS_TIME", None, ALL), ("WITH_NEXT_FRAMEWORK", None, ALL),
    ("ALT_SOABI", None, ALL), ("THREAD_STACK_SIZE", None, ALL),
    ("SIZEOF_PTHREAD_T", None, ALL), ("SIZEOF_UINTPTR_T", None, ALL),
    ("SIZEOF_LONG_DOUBLE", None, ALL),
    ("DOUBLE_IS_BIG_ENDIAN_IEEE754", None, ALL), ("DOUBLE_IS_ARM_MIXED_ENDIAN_IEEE754", None, ALL),
    ("SIGNED_RIGHT_SHIFT_ZERO_FILLS", None, ALL), ("WORDS_BIGENDIAN", None, ALL),
    # Left to the headers' own defaults on Windows: 30-bit digits, SipHash, "I" for size_t
    # in printf formats.
    ("PYLONG_BITS_IN_DIGIT", None, ALL), ("Py_HASH_ALGORITHM", None, ALL),
    ("PY_FORMAT_SIZE_T", None, (8, 11)),
    ("_Py_STACK_GROWS_DOWN", None, ALL),
    # Feature-test macros and type substitutes of configure; nothing to define on Windows.
    ("_GNU_SOURCE", None, ALL), ("_XOPEN_SOURCE", None, ALL), ("_POSIX_C_SOURCE", None, ALL),
    ("_XOPEN_SOURCE_EXTENDED", None, ALL), ("const", None, ALL), ("signed", None, ALL),
    ("size_t", None, ALL), ("pid_t", None, ALL), ("mode_t", None, ALL),
]

# Each stated size, and the type the compiler must agree on.
SIZE_CHECKS = {
    "SIZEOF_VOID_P": "void*", "SIZEOF_SIZE_T": "size_t", "SIZEOF_TIME_T": "time_t",
    "SIZEOF_SHORT": "short", "SIZEOF_INT": "int", "SIZEOF_LONG": "long",
    "SIZEOF_LONG_LONG": "long long", "SIZEOF_DOUBLE": "double", "SIZEOF_FLOAT": "float",
    "SIZEOF_WCHAR_T": "wchar_t", "SIZEOF__BOOL": "bool",
}


def facts_for(minor):
    found = {}
    for name, value, (first, last) in FACTS:
        if first <= minor <= last:
            found[name] = value
    return found


def render_pyconfig(minor):
    facts = facts_for(minor)
    lines = [
        "/* pyconfig.h of CPython 3.%d for Windows x64, made by tools/build/windows_python.py from what" % minor,
        "   CPython's PC/pyconfig.h states for that release. Not to be edited: change the tool. */",
        "#ifndef Py_CONFIG_H",
        "#define Py_CONFIG_H",
        "",
        "#if !defined(_WIN64)",
        '#error "this pyconfig.h is for Windows x64 builds"',
        "#endif",
        "",
        "#include <io.h>",
        "#include <limits.h>",
        "#include <stdint.h>",
        "#include <stdio.h>",
        "",
    ]
    for name, value in facts.items():
        if value is None:
            lines.append(f"/* #undef {name} */")
        else:
            lines.append(f"#define {name} {value}".rstrip())
    lines += [
        "",
        "typedef __int64 Py_ssize_t;",
        "",
        "/* The sizes above, as the compiler has them. */",
        "#ifdef __cplusplus",
        "#include <stddef.h>",
        "#include <time.h>",
    ]
    for name, type_name in SIZE_CHECKS.items():
        if facts.get(name) is not None:
            lines.append(f'static_assert(sizeof({type_name}) == {name}, "{name}");')
    lines += [
        'static_assert(sizeof(Py_ssize_t) == SIZEOF_SIZE_T, "Py_ssize_t");',
        'static_assert(PY_SSIZE_T_MAX == INTPTR_MAX, "PY_SSIZE_T_MAX");',
    ]
    if "ALIGNOF_SIZE_T" in facts:
        lines.append('static_assert(alignof(size_t) == ALIGNOF_SIZE_T, "ALIGNOF_SIZE_T");')
        lines.append('static_assert(alignof(long) == ALIGNOF_LONG, "ALIGNOF_LONG");')
    lines += ["#endif", "", "#endif /* !Py_CONFIG_H */", ""]
    return "\n".join(lines)


def undecided_facts(headers, minor):
    """Configure facts the release's public headers test that FACTS does not decide."""
    return sorted(pyconfig.tested_facts(headers) - set(facts_for(minor)))


def stage_headers(headers, include, minor):
    shutil.rmtree(include, ignore_errors=True)
    pyconfig.copy(headers, include, render_pyconfig(minor))


def strip_attributes(text):
    """The declaration without its __attribute__((...)) and __declspec(...) parts."""
    out = []
    i = 0
    while i < len(text):
        match = re.compile(r"__attribute__|__declspec").match(text, i)
        if not match:
            out.append(text[i])
            i += 1
            continue
        i = match.end()
        depth = 0
        while i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
            if depth == 0:
                break
    return "".join(out)


def imported_declarations(include, compiler):
    """Name -> "DATA" or "" for everything Python.h and frameobject.h declare as imported from
    the DLL, read as a Windows build of an extension reads them."""
    source = "#include <Python.h>\n#include <frameobject.h>\n"
    output = subprocess.run([compiler, "-std=c++20", "-E", "-x", "c++", "-I", str(include), "-"],
                            input=source, capture_output=True, text=True, check=True).stdout
    # Only what comes from the interpreter's headers: the C runtime's declare imports too.
    ours = False
    kept = []
    for line in output.splitlines():
        marker = re.match(r'# \d+ "([^"]*)"', line)
        if marker:
            # (not is_relative_to: a build's own interpreter runs this, 3.8 among them)
            ours = include.resolve() in pathlib.Path(marker.group(1)).resolve().parents
        elif ours:
            kept.append(line)
    text = "\n".join(kept)
    found = {}
    # Statements end at ';', '{' or '}'; only those carrying the import attribute count.
    for statement in re.split(r"[;{}]", text):
        if "dllimport" not in statement:
            continue
        declaration = " ".join(strip_attributes(statement).split())
        # The first parenthesis opens a function's parameters, or `(*name)` of a variable
        # holding a function pointer.
        pointer = re.match(r"[^(]*\(\s*\*\s*(\w+)\s*\)", declaration)
        if pointer:
            found[pointer.group(1)] = "DATA"
            continue
        function = re.match(r"[^(]*?(\w+)\s*\(", declaration)
        if function:
            found[function.group(1)] = ""
            continue
        # Variables, several to a declaration at times (`_Py_FalseStruct, _Py_TrueStruct`).
        for part in declaration.split(","):
            variable = re.search(r"(\w+)\s*(\[[^\]]*\])?\s*$", part)
            if variable:
                found[variable.group(1)] = "DATA"
    return found


def make_import_library(include, out, minor, tools_prefix):
    dll = f"python3{minor}"
    symbols = imported_declarations(include, f"{tools_prefix}g++")
    if len(symbols) < 500:
        sys.exit(f"windows_python: only {len(symbols)} imported declarations found in {include}")
    definition = out / f"{dll}.def"
    definition.write_text(f"LIBRARY {dll}.dll\nEXPORTS\n" + "".join(
        f"    {name}{' DATA' if kind else ''}\n" for name, kind in sorted(symbols.items())))
    library = out / f"lib{dll}.dll.a"
    subprocess.run([f"{tools_prefix}dlltool", "--dllname", f"{dll}.dll", "--def", str(definition),
                    "--output-lib", str(library)], check=True)
    return library


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True, help="the release, 3.X")
    parser.add_argument("--headers", required=True, type=pathlib.Path,
                        help="the folder holding that release's Python.h on this machine")
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--tools-prefix", default=f"{TRIPLET}-",
                        help="prefix of the MinGW-w64 tools (default: %(default)s)")
    args = parser.parse_args()
    major, minor = (int(p) for p in args.version.split("."))
    if major != 3 or minor not in RELEASES:
        sys.exit(f"windows_python: no Windows facts for {args.version}")
    undecided = undecided_facts(args.headers, minor)
    if undecided:
        sys.exit(f"windows_python: the 3.{minor} headers test configure facts that FACTS does not "
                 f"decide; read PC/pyconfig.h(.in) of that release and add them: {', '.join(undecided)}")
    args.out.mkdir(parents=True, exist_ok=True)
    stage_headers(args.headers, args.out / "include", minor)
    make_import_library(args.out / "include", args.out, minor, args.tools_prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
