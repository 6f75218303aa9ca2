"""The decryption module: globals, both functions, and every failure at its line."""

import builtins
import inspect
import itertools
import subprocess
import sys
import threading
import traceback

import pandas as pd
import pytest
from cryptography.fernet import Fernet, InvalidToken

from support import (HAS_TESTCAPI, KEY, NO_SUBINTERPRETERS, OTHER_KEY, SANITIZED, function_lines,
                     library, load_code, statement_lines)

DOTTED = "korvane.src.utils.unsealer"
DECRYPT = f"{DOTTED}.decrypt_txt_to_df"
GET = f"{DOTTED}.get_population_density"

# The lines of the module's statements, which its traceback entries report.
LINE = statement_lines("unsealer")
IMPORT_PANDAS = LINE["import pandas as pd"]
IMPORT_FERNET = LINE["from cryptography.fernet import Fernet"]
IMPORT_DATA = LINE["from .sealedset import data"]
DEF_DECRYPT = LINE["def decrypt_txt_to_df(key)"]
CIPHER = LINE["cipher = Fernet(key)"]
DECRYPTED = LINE["decrypted_data = cipher.decrypt(data)"]
STRING_IO = LINE["from io import StringIO"]
DF = LINE["df = pd.read_csv(StringIO(decrypted_data.decode()))"]
DEF_GET = LINE["def get_population_density()"]
CALL_DECRYPT = LINE["return decrypt_txt_to_df(key)"]


@pytest.fixture(scope="module")
def unsealer():
    from korvane.src.utils import unsealer

    return unsealer


@pytest.fixture(scope="module")
def expected(csv_file):
    return pd.read_csv(csv_file)


def entries(exc):
    """(function, file, line) of every traceback entry that unsealer's functions added."""
    return [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.name.startswith(DOTTED + ".")]


def seal(plaintext):
    return Fernet(KEY).encrypt(plaintext)


def test_globals_in_binding_order(unsealer):
    import cryptography.fernet

    from korvane.src.utils import sealedset

    names = [k for k in vars(unsealer) if not k.startswith("__") or k == "__test__"]
    assert names == ["pd", "Fernet", "data", "decrypt_txt_to_df", "get_population_density",
                     "__test__"]
    assert unsealer.pd is pd and unsealer.Fernet is cryptography.fernet.Fernet
    assert unsealer.data is sealedset.data
    assert unsealer.__test__ == {}


def test_get_population_density_is_the_data_set(unsealer, expected):
    first, second = unsealer.get_population_density(), unsealer.get_population_density()
    assert first is not second
    pd.testing.assert_frame_equal(first, expected)
    pd.testing.assert_frame_equal(second, expected)


@pytest.mark.parametrize("key", [KEY, KEY.decode()], ids=["bytes", "str"])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_decrypt_with_a_given_key(unsealer, expected, key, by_keyword):
    frame = unsealer.decrypt_txt_to_df(key=key) if by_keyword else unsealer.decrypt_txt_to_df(key)
    pd.testing.assert_frame_equal(frame, expected)


@pytest.mark.parametrize("key, error, line", [
    (OTHER_KEY, InvalidToken, DECRYPTED),
    (KEY[:20], ValueError, CIPHER),
    (42, TypeError, CIPHER),
], ids=["another key", "malformed key", "not a key"])
def test_bad_key_fails_at_its_line(unsealer, key, error, line, file_name):
    file = file_name(DOTTED)
    with pytest.raises(error) as caught:
        unsealer.decrypt_txt_to_df(key)
    assert entries(caught.value) == [(DECRYPT, file, line)]


@pytest.mark.parametrize("call, message", [
    (lambda f: f(), "decrypt_txt_to_df() takes exactly 1 positional argument (0 given)"),
    (lambda f: f(1, 2, key=3), "decrypt_txt_to_df() takes exactly 1 positional argument (2 given)"),
    (lambda f: f(KEY, key=KEY), "decrypt_txt_to_df() got multiple values for keyword argument 'key'"),
    (lambda f: f(key=KEY, foo=1), "decrypt_txt_to_df() got an unexpected keyword argument 'foo'"),
])
def test_argument_errors_at_the_def(unsealer, call, message, file_name):
    file = file_name(DOTTED)
    with pytest.raises(TypeError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")) as caught:
        call(unsealer.decrypt_txt_to_df)
    assert entries(caught.value) == [(DECRYPT, file, DEF_DECRYPT)]


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "get_population_density() takes no arguments (1 given)"),
    ((1,), {"x": 2}, "get_population_density() takes no keyword arguments"),
])
def test_get_population_density_takes_nothing(unsealer, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        unsealer.get_population_density(*args, **kwargs)
    assert str(caught.value) == message and entries(caught.value) == []


def test_code_objects(unsealer, file_name):
    file = file_name(DOTTED)
    flags = inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    decrypt = unsealer.decrypt_txt_to_df.__code__
    assert decrypt.co_varnames == ("key", "cipher", "decrypted_data", "StringIO", "df")
    assert (decrypt.co_argcount, decrypt.co_firstlineno, decrypt.co_filename) == (1, DEF_DECRYPT, file)
    assert decrypt.co_flags & flags == flags
    get = unsealer.get_population_density.__code__
    assert (get.co_varnames, get.co_argcount, get.co_firstlineno) == (("key",), 0, DEF_GET)
    assert str(inspect.signature(unsealer.decrypt_txt_to_df)) == "(key)"
    assert unsealer.decrypt_txt_to_df.__qualname__ == "decrypt_txt_to_df"
    assert unsealer.decrypt_txt_to_df.__module__ == DOTTED
    assert unsealer.decrypt_txt_to_df.__doc__ is None


@pytest.mark.parametrize("name, lines", function_lines("unsealer").items())
def test_code_objects_stand_on_the_lines_of_the_python_module(unsealer, switches, name, lines):
    # The def's line; from 3.12 a code unit on each statement of the body too, in order.
    code = getattr(unsealer, name).__code__
    assert code.co_firstlineno == lines[0]
    if switches["code_has_locations"]:
        assert [line for line, _ in itertools.groupby(line for *_, line in code.co_lines())] == lines


def test_rebound_data_is_used(unsealer, monkeypatch):
    monkeypatch.setattr(unsealer, "data", seal(b"a,b\n1,2\n"))
    pd.testing.assert_frame_equal(unsealer.get_population_density(),
                                  pd.DataFrame({"a": [1], "b": [2]}))


def test_rebound_decrypt_is_called_with_the_embedded_key(unsealer, monkeypatch):
    seen = []
    monkeypatch.setattr(unsealer, "decrypt_txt_to_df", lambda key: seen.append(key) or "result")
    assert unsealer.get_population_density() == "result"
    assert seen == [KEY] and type(seen[0]) is bytes


def altered(token):
    """`token` with one byte of its tag changed."""
    token = bytearray(token)
    token[-10] = ord("A") if token[-10] != ord("A") else ord("B")
    return bytes(token)


# A failure inside the functions, each at its statement: what is changed in the module, the
# function called, the exception with its message (None: any), and the traceback entries.
FAILURES = {
    "Fernet deleted": (lambda u, mp: mp.delattr(u, "Fernet"), "decrypt_txt_to_df",
                       NameError, "name 'Fernet' is not defined", [(DECRYPT, CIPHER)]),
    "not UTF-8": (lambda u, mp: mp.setattr(u, "data", seal(b"a,b\n\xff\xfe,1\n")),
                  "get_population_density", UnicodeDecodeError, None,
                  [(GET, CALL_DECRYPT), (DECRYPT, DF)]),
    "altered token": (lambda u, mp: mp.setattr(u, "data", altered(u.data)),
                      "get_population_density", InvalidToken, None,
                      [(GET, CALL_DECRYPT), (DECRYPT, DECRYPTED)]),
    "decrypt deleted": (lambda u, mp: mp.delattr(u, "decrypt_txt_to_df"), "get_population_density",
                        NameError, "name 'decrypt_txt_to_df' is not defined", [(GET, CALL_DECRYPT)]),
    # The cipher has no decrypt and `data` is gone: the argument is evaluated first from 3.12,
    # the method fetched first before.
    "no decrypt, no data": (
        lambda u, mp: (mp.setattr(u, "Fernet", lambda key: object()), mp.delattr(u, "data")),
        "decrypt_txt_to_df", None, None, [(DECRYPT, DECRYPTED)]),
}


@pytest.mark.parametrize("change, function, error, message, expected", FAILURES.values(),
                         ids=FAILURES.keys())
def test_failures_at_their_statements(unsealer, monkeypatch, file_name, switches, change,
                                      function, error, message, expected):
    change(unsealer, monkeypatch)
    if error is None:
        error = NameError if switches["method_call_in_one_step"] else AttributeError
    args = (KEY,) if function == "decrypt_txt_to_df" else ()
    with pytest.raises(error) as caught:
        getattr(unsealer, function)(*args)
    if message is not None:
        assert str(caught.value) == message
    assert entries(caught.value) == [(name, file_name(DOTTED), line) for name, line in expected]


def test_a_deleted_global_is_then_found_in_builtins(unsealer, monkeypatch):
    monkeypatch.delattr(unsealer, "Fernet")
    monkeypatch.setattr(builtins, "Fernet", Fernet, raising=False)
    assert len(unsealer.decrypt_txt_to_df(KEY)) > 0


@pytest.mark.skipif(SANITIZED and sys.version_info >= (3, 13),
                    reason="AddressSanitizer's frames overflow the stack before 3.13's C recursion limit")
def test_runaway_recursion_through_a_global_is_a_recursion_error(run_py):
    # Fernet rebound to the function itself: each call makes the next from C, with no Python
    # frame in between to count.
    done = run_py("""
        from korvane.src.utils import unsealer
        unsealer.Fernet = unsealer.decrypt_txt_to_df
        try:
            unsealer.decrypt_txt_to_df(b"key")
        except RecursionError as e:
            print(e)
    """)
    assert done.stdout.strip().endswith(" while calling a Python object")


CODE_RUNS = {
    "exec get_population_density": ("exec(u.get_population_density.__code__)", GET, DEF_GET),
    "function of decrypt_txt_to_df": (
        'types.FunctionType(u.decrypt_txt_to_df.__code__, {})(b"k")', DECRYPT, DEF_DECRYPT),
    "function of get_population_density": (
        'types.FunctionType(u.get_population_density.__code__, {"TypeError": None})()', GET, DEF_GET),
}


@pytest.mark.parametrize("statement, function, line", CODE_RUNS.values(), ids=CODE_RUNS.keys())
def test_running_a_code_object_raises(run_py, statement, function, line, file_name):
    # The code objects exist for introspection; whatever runs one gets a TypeError at the def
    # line, whatever globals it is given, and the code stays usable after.
    done = run_py(f"""
        import traceback, types
        import korvane.src.utils.unsealer as u
        for attempt in range(3):
            try:
                {statement}
            except TypeError as e:
                last = traceback.extract_tb(e.__traceback__)[-1]
                print(e, last.name, last.filename, last.lineno, sep="|")
    """)
    name = function.rpartition(".")[2]
    message = f"{function}() is a C function: its code object describes it and cannot be executed"
    assert done.stdout.splitlines() == [f"{message}|{name}|{file_name(DOTTED)}|{line}"] * 3


def test_a_call_at_shutdown_raises(run_py):
    # An object that only unsealer's dict holds calls decrypt_txt_to_df from its __del__ in the
    # last collection, when sys.modules is gone; the import of StringIO must raise, as Python's own
    # import statement does there, instead of aborting the process.
    done = run_py(f"""
        import os
        import korvane.src.utils.unsealer as u

        class Late:
            def __init__(self):
                self.tools = (os.write, repr, BaseException)
                self.keep = (u.Fernet, u.data, u.decrypt_txt_to_df, vars(u))
                self.cycle = self

            def __del__(self):
                write, repr_, base = self.tools
                fernet, data, function, namespace = self.keep
                namespace["Fernet"], namespace["data"] = fernet, data
                try:
                    function({KEY!r})
                except base as e:
                    write(1, b"raised " + repr_(e).encode() + b"\\n")
                else:
                    write(1, b"returned\\n")

        u.late = Late()
        del Late
    """, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("raised "), done.stdout


SUBINTERPRETER_IMPORTS = {
    "failed": "import sys\nsys.modules['pandas'] = None\n"
              "try:\n    import korvane.src.utils.unsealer\nexcept ImportError:\n    pass\n",
    "succeeded": "import sys, types\nsys.modules['pandas'] = types.ModuleType('pandas')\n"
                 "fernet = sys.modules['cryptography.fernet'] = types.ModuleType('cryptography.fernet')\n"
                 "fernet.Fernet = object\nimport korvane.src.utils.unsealer\n",
}


@pytest.mark.skipif(not HAS_TESTCAPI, reason=NO_SUBINTERPRETERS)
@pytest.mark.parametrize("script", SUBINTERPRETER_IMPORTS.values(), ids=SUBINTERPRETER_IMPORTS.keys())
def test_an_ended_claim_leaves_the_module_to_the_next_interpreter(run_py, script):
    # One interpreter at a time: a claim ends with the import that made it failing, or with its
    # interpreter, and the next interpreter imports the module afresh.
    done = run_py(f"""
        import _testcapi
        print("sub", _testcapi.run_in_subinterp({script!r}))
        import cryptography.fernet
        import korvane.src.utils.unsealer as u
        print(type(u.get_population_density()).__name__, u.pd.__name__,
              u.Fernet is cryptography.fernet.Fernet)
    """)
    assert done.stdout.splitlines() == ["sub 0", "DataFrame pandas True"]


def test_an_interrupt_in_the_from_import_is_not_lost(unsealer, monkeypatch):
    # Only AttributeError means that the name is missing; anything else fails the statement.
    import io

    interrupted = []

    def getattr_(name):
        if name == "StringIO" and not interrupted:
            interrupted.append(name)
            raise KeyboardInterrupt
        return getattr(io, name)

    fake = type(sys)("io")
    fake.__getattr__ = getattr_
    monkeypatch.setitem(sys.modules, "io", fake)
    with pytest.raises(KeyboardInterrupt) as caught:
        unsealer.get_population_density()
    assert interrupted == ["StringIO"]
    assert [line for *_, line in entries(caught.value)] == [CALL_DECRYPT, STRING_IO]


def test_an_interrupt_importing_sealedset_is_not_lost(run_py):
    done = run_py("""
        import sys, types
        from korvane.src.utils import sealedset
        interrupted = []

        def getattr_(name):
            if name == "data" and not interrupted:
                interrupted.append(name)
                raise KeyboardInterrupt
            return getattr(sealedset, name)

        fake = types.ModuleType("korvane.src.utils.sealedset")
        fake.__getattr__ = getattr_
        sys.modules["korvane.src.utils.sealedset"] = fake
        try:
            import korvane.src.utils.unsealer
        except KeyboardInterrupt:
            print("interrupted", interrupted)
        import korvane.src.utils.unsealer as u
        print(u.data is sealedset.data)
    """)
    assert done.stdout.splitlines() == ["interrupted ['data']", "True"]


def test_a_method_whose_callee_borrows_the_argument_slots(unsealer, monkeypatch, expected):
    # cipher.decrypt is a bound method kept on the instance: calling it through the method call
    # lets the bound method's vectorcall put its self into the slot before its arguments, which
    # is the caller's own array, and back.
    class Cipher:
        def __init__(self, key):
            self.decrypt = Fernet(key).decrypt

    monkeypatch.setattr(unsealer, "Fernet", Cipher)
    for _ in range(3):
        pd.testing.assert_frame_equal(unsealer.get_population_density(), expected)


DEEP = """
import sys, threading
from korvane.src.utils import unsealer

def nested_repr():
    x = []
    for _ in range(200_000):
        x = [x]
    try:
        repr(x)
    except RecursionError:
        return "RecursionError"

def ours():
    unsealer.Fernet = unsealer.decrypt_txt_to_df
    try:
        unsealer.decrypt_txt_to_df(b"key")
    except RecursionError:
        return "RecursionError"

def run():
    print(nested_repr(), flush=True)
    print(ours(), flush=True)

if sys.argv[1] == "thread":
    threading.stack_size(int(sys.argv[2]))
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
else:
    run()
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's frames are several times larger")
@pytest.mark.parametrize("where, size", [
    ("main", 2 << 20), ("main", 4 << 20), ("thread", 256 << 10), ("thread", 512 << 10),
    ("thread", 4 << 20),
])
def test_runaway_recursion_fits_where_the_interpreters_own_does(where, size, tmp_path):
    # Wherever the interpreter's own deep C recursion (repr of a nested list) stops with
    # RecursionError, runaway recursion through unsealer's functions must too, not overflow
    # the stack first. A thread's stack size is set the same way everywhere; the main thread's
    # is the process's limit on POSIX, and fixed in python.exe on Windows.
    limit_stack = None
    if where == "main":
        resource = pytest.importorskip(
            "resource", reason="no resource module to limit the main thread's stack (RLIMIT_STACK)")

        def limit_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    done = subprocess.run([sys.executable, "-c", DEEP, where, str(size)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300, preexec_fn=limit_stack)
    lines = done.stdout.splitlines()
    if lines[:1] != ["RecursionError"]:
        pytest.skip("the interpreter's own recursion overflows this stack")
    assert lines == ["RecursionError"] * 2 and done.returncode == 0, done.stderr[-2000:]


def test_threads_get_equal_frames(unsealer, expected):
    results, errors = [], []

    def work():
        try:
            results.append(unsealer.get_population_density())
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 4
    for frame in results:
        pd.testing.assert_frame_equal(frame, expected)


IO_BROKEN = {
    "io missing": 'sys.modules["io"] = None',
    "StringIO missing": 'sys.modules["io"] = types.ModuleType("io")',
}


@pytest.mark.parametrize("breakage", IO_BROKEN.values(), ids=IO_BROKEN.keys())
def test_import_of_io_fails_at_its_statement(run_py, breakage, file_name):
    file = file_name(DOTTED)
    done = run_py(f"""
        import sys, traceback, types
        from korvane.src.utils import unsealer
        {breakage}
        try:
            unsealer.get_population_density()
        except ImportError as e:
            print(type(e).__name__, e, sep="|")
            for f in traceback.extract_tb(e.__traceback__):
                if f.filename == {file!r}:
                    print(f.name, f.lineno, sep="|")
    """)
    kind, *lines = done.stdout.strip().splitlines()
    assert lines == [f"{GET}|{CALL_DECRYPT}", f"{DECRYPT}|{STRING_IO}"]
    if "StringIO" in breakage:
        assert kind == "ImportError|cannot import name StringIO"


# An import hook in a fresh process stands in for a package that is not installed.
BLOCK = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == {name!r} or name.startswith({name!r} + "."):
            raise ImportError("blocked " + name)
sys.meta_path.insert(0, Block())
"""


@pytest.mark.parametrize("blocked, line", [("pandas", IMPORT_PANDAS), ("cryptography", IMPORT_FERNET)])
def test_missing_dependency_fails_import_at_its_line(run_py, blocked, line, file_name):
    file = file_name(DOTTED)
    done = run_py(BLOCK.format(name=blocked) + """
import traceback
try:
    import korvane.src.utils.unsealer
except ImportError as e:
    print(e)
    for f in traceback.extract_tb(e.__traceback__):
        if f.name.startswith("init "):
            print(f.name, f.filename, f.lineno, sep="|")
""")
    message, entry = done.stdout.strip().splitlines()
    assert message == f"blocked {blocked}"
    assert entry == f"init {DOTTED}|{file}|{line}"


def test_outside_its_package_fails_at_the_import_of_data(run_py):
    done = run_py(prelude=load_code(library("unsealer"), "unsealer"), code="""
        import traceback
        try:
            load()
        except ImportError as e:
            for f in traceback.extract_tb(e.__traceback__):
                if f.name.startswith("init "):
                    print(f.name, f.lineno, sep="|")
    """)
    assert done.stdout.strip() == f"init {DOTTED}|{IMPORT_DATA}"


def test_main_shows_the_data_set(run_py):
    done = run_py("import runpy; runpy.run_module('korvane', run_name='__main__')")
    assert "rows" in done.stdout and "density" in done.stdout
