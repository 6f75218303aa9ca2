"""What the tests share besides fixtures: the repository's files, the key, what the libraries do on
each interpreter version, the installed libraries and the test-only builds. No pytest here:
tests/nomemory_gate.py imports it as a script."""

import ast
import functools
import hashlib
import importlib.machinery
import importlib.util
import os
import pathlib
import re
import shutil
import sys
import sysconfig
import textwrap

REPO = pathlib.Path(__file__).resolve().parents[1]
TOKEN = REPO / "data" / "population_density.token"
CSV = REPO / "data" / "population_density.csv"
# The CPython releases korvane supports, oldest first: pyproject.toml's classifiers, the one
# place they are written.
SUPPORTED = re.findall(r'"Programming Language :: Python :: (3\.\d+)"',
                       (REPO / "pyproject.toml").read_text(encoding="utf-8"))
# CPython's test helper module, which python.org's embeddable package for Windows leaves out.
HAS_TESTCAPI = importlib.util.find_spec("_testcapi") is not None
NO_SUBINTERPRETERS = "this interpreter has no _testcapi to start a second interpreter with"
# The suite runs against AddressSanitizer builds (nox -s sanitize).
SANITIZED = os.environ.get("KORVANE_SANITIZE") == "1"
FRAMETEST = "korvane.tests.frametest"


@functools.lru_cache(maxsize=None)
def tool(name):
    """tools/<name>.py as a module (name: "data/seal"), loaded by its path: tools/ is a folder
    of scripts."""
    path = REPO / "tools" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"tools.{name.replace('/', '.')}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def program(name):
    """The path of a build program (cmake, ninja) as the build finds it: on PATH, or beside the
    running interpreter, where `pip install .[test]` puts it in a venv that is not activated
    (as in the Debian root, which has no cmake of its own), or in the data/bin folder of its
    Python package, where the program itself is when its wheel was unpacked rather than
    installed (the suite under Wine); None when there is none."""
    found = shutil.which(name) or shutil.which(name, path=os.path.dirname(sys.executable))
    if found is None:
        spec = importlib.util.find_spec(name)
        if spec is not None and spec.submodule_search_locations:
            folder = pathlib.Path(list(spec.submodule_search_locations)[0], "data", "bin")
            found = shutil.which(name, path=str(folder))
    return found


# The key embedded in the unsealer module, from its constant table; and a well-formed key that
# is not it.
KEY = tool("data/seal").embedded_key()
OTHER_KEY = b"x7e2m4K9qA1sD8fG3hJ6kL0zX5cV2bN7mQ4wE9rT1yU="


# What the libraries built for each interpreter decide by its version, as the test module
# frametest reports it (test_library.py checks the running interpreter's row against it).
SWITCH_NAMES = (
    "path_separator",  # joins the package path in traceback and code object file names
    "compressed_constants",  # the constant table is one zlib stream
    "global_lookup_cache",  # global reads cached by the dict's version tag
    "method_call_in_one_step",  # obj.name(arg): argument first, then fetch and call at once
    "import_shortcut",  # sys.modules tried before the import function
    "keywords_before_count",  # keyword names checked before the positional count
    "generic_function_dict",  # a function's __dict__ through the interpreter's accessors
    "code_has_locations",  # code objects carry placeholder byte code and a location table
    "method_convention",  # METH_METHOD, with the defining class
    "recursion_count_in_thread_state",
)
BY_VERSION = {
    #         sep   zlib   cache  1step  short  kw1st  gdict  locs   meth   recur
    (3, 8):  ("\\", False, True,  False, False, False, False, False, False, False),
    (3, 9):  ("\\", False, True,  False, False, False, False, False, True,  False),
    (3, 10): ("\\", False, True,  False, False, False, False, False, True,  False),
    (3, 11): ("\\", False, True,  False, False, False, False, False, True,  True),
    (3, 12): ("/",  True,  False, True,  True,  True,  True,  True,  True,  True),
    (3, 13): ("/",  True,  False, True,  True,  True,  True,  True,  True,  True),
    (3, 14): ("/",  True,  False, True,  True,  True,  True,  True,  True,  False),
    (3, 15): ("/",  True,  False, True,  True,  True,  True,  True,  True,  False),
}
SWITCHES = dict(zip(SWITCH_NAMES, BY_VERSION[sys.version_info[:2]]))


def python_of(module):
    """The text of the Python that `module` stands for, statement for statement on the lines
    its traceback entries and code objects report (src/utils/<module>/module.py)."""
    return (REPO / "src" / "utils" / module / "module.py").read_text(encoding="utf-8")


def statement_lines(module):
    """The line of each statement of python_of(module), by the statement's text."""
    text = python_of(module)
    lines = text.splitlines()
    return {lines[node.lineno - 1].strip().rstrip(":"): node.lineno
            for node in ast.walk(ast.parse(text)) if isinstance(node, ast.stmt)}


def function_lines(module):
    """The line of each function's def and of its body's statements, in order, by its name."""
    return {node.name: [node.lineno, *(statement.lineno for statement in node.body)]
            for node in ast.parse(python_of(module)).body if isinstance(node, ast.FunctionDef)}


def library(name):
    """Path of an installed extension module of korvane.src.utils."""
    spec = importlib.util.find_spec(f"korvane.src.utils.{name}")
    assert spec is not None and spec.origin, f"korvane.src.utils.{name} is not installed"
    origin = pathlib.Path(spec.origin)
    assert REPO / "python" not in origin.parents, f"{origin} is not the installed package: pip install . first"
    return origin


def load_code(path, name):
    """Source that loads the extension module at `path` under the module name `name`."""
    return textwrap.dedent(f"""
        import importlib.machinery, importlib.util, sys
        def load(path={str(path)!r}, name={name!r}):
            loader = importlib.machinery.ExtensionFileLoader(name, path)
            spec = importlib.util.spec_from_file_location(name, path, loader=loader)
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            try:
                spec.loader.exec_module(module)
            except BaseException:
                del sys.modules[name]
                raise
            return module
    """)


# The test-only builds (the test_build fixture).

# The suffix of a module built for this interpreter, the first the import system tries (the
# build names them so): sysconfig's EXT_SUFFIX is the bare ".pyd" on Windows in 3.8.1.
EXT_SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]


def test_build_folder():
    """Where the suite builds its test-only modules for this environment and compiler. One
    folder per environment: the suite may run in two of one ABI at once (pyenv's 3.13 and
    Debian's, or a checkout's build and an installed wheel); and per compiler, as CMake reads
    CXX only when it first configures a folder."""
    # Windows has no SOABI; its extension suffix names the same (.cp312-win_amd64.pyd).
    abi = sysconfig.get_config_var("SOABI") or EXT_SUFFIX.split(".")[1]
    environment = hashlib.sha256(sys.prefix.encode()).hexdigest()[:8]
    compiler = os.path.basename(os.environ.get("CXX", ""))
    return REPO / "build" / ("tests-sanitize" if SANITIZED else "tests") / "-".join(
        filter(None, (abi, environment, compiler)))


def built(build, name, subdir="."):
    """Path of a test-only module called `name` in `subdir` of the test build."""
    return build / subdir / f"{name}{EXT_SUFFIX}"


def frametest_path(build):
    return built(build, "frametest", "frametest")


def load_frametest(build):
    """The test-only module frametest, loaded once per process under its dotted name."""
    module = sys.modules.get(FRAMETEST)
    if module is None:
        path = str(frametest_path(build))
        loader = importlib.machinery.ExtensionFileLoader(FRAMETEST, path)
        spec = importlib.util.spec_from_file_location(FRAMETEST, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    return module


def prelude(build):
    """Source that defines load() -> frametest, for fresh interpreters."""
    return load_code(frametest_path(build), FRAMETEST)


def module_entries(error):
    """(name, file, line) of the traceback entries that frametest added."""
    entries = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(FRAMETEST + "."):
            entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries
