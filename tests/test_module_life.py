"""The life of a module's import: failed and tried again, functions kept from a failed one,
reloads, and what a thousand failures leave behind. Each in a fresh interpreter."""

import sys

import pytest

from support import KEY

# Makes an import of unsealer fail after both of its functions are bound: a key that hashes like
# "__test__" and raises on comparison stops the binding of `__test__`, the body's last step.
# `fail_once()` runs such an import and returns the module dict it left.
FAIL_AFTER_DEFS = """
import gc, importlib, importlib.util, sys

class Hostile(str):
    def __hash__(self):
        return hash("__test__")
    def __eq__(self, other):
        raise LookupError("no __test__ here")
    __ne__ = __eq__

def fail_once():
    spec = importlib.util.find_spec("korvane.src.utils.unsealer")
    module = importlib.util.module_from_spec(spec)
    module.__dict__[Hostile("hostile")] = None
    try:
        spec.loader.exec_module(module)
    except LookupError:
        pass
    else:
        raise AssertionError("the import did not fail")
    assert "korvane.src.utils.unsealer" not in sys.modules
    return module.__dict__
"""


@pytest.mark.parametrize("kept", ["decrypt_txt_to_df", "get_population_density"])
def test_a_function_kept_from_a_failed_import_works_on_what_it_was_made_with(run_py, kept):
    done = run_py(f"""
        function = fail_once()[{kept!r}]
        gc.collect()
        args = () if {kept!r} == "get_population_density" else ({KEY!r},)
        print(type(function(*args)).__name__)
        try:
            function(1, 2)
        except TypeError as error:
            print("TypeError", {kept!r} in str(error))
        # The import tried again gets a module of its own, whose functions work too.
        from korvane.src.utils import unsealer
        print(type(unsealer.get_population_density()).__name__,
              unsealer.get_population_density is not function)
        print(type(function(*args)).__name__)
    """, prelude=FAIL_AFTER_DEFS)
    assert done.stdout.split() == ["DataFrame", "TypeError", "True", "DataFrame", "True",
                                   "DataFrame"]


@pytest.mark.parametrize("name", ["sealedset", "unsealer"])
@pytest.mark.parametrize("first", ["nothing", "a failed import"])
def test_reload_after_an_import_keeps_the_module(run_py, name, first):
    # A failed import of unsealer with sealedset imported, or none at all; then an import that
    # succeeds, and reloads: the same module object, whose body does not run again.
    done = run_py(f"""
        if {first!r} != "nothing":
            fail_once()
        from korvane.src.utils import {name} as module, unsealer
        data = unsealer.data
        again = importlib.reload(module)
        print(again is module, unsealer.data is data,
              type(unsealer.get_population_density()).__name__)
    """, prelude=FAIL_AFTER_DEFS)
    assert done.stdout.split() == ["True", "True", "DataFrame"]


def test_a_thousand_failed_imports_keep_nothing(run_py):
    # `from cryptography.fernet import Fernet` fails: each try makes the module's constants and
    # names anew, and must let every one of them go.
    done = run_py("""
        import gc, sys, types
        import cryptography.fernet
        sys.modules["cryptography.fernet"] = types.ModuleType("cryptography.fernet")
        names = ("__name__", ".", "__spec__", "_initializing", "Fernet", "decrypt_txt_to_df")
        def counts():
            gc.collect()
            total = getattr(sys, "gettotalrefcount", lambda: 0)()
            return [sys.getrefcount(n) for n in names], sys.getallocatedblocks(), total
        def fail(n):
            for _ in range(n):
                try:
                    import korvane.src.utils.unsealer
                except ImportError:
                    pass
                else:
                    raise AssertionError("imported")
        fail(300)  # the import system's own caches fill during the first few hundred
        refs, blocks, total = counts()
        fail(1000)
        refs_after, blocks_after, total_after = counts()
        print(dict(zip(names, refs)), file=sys.stderr)
        print(dict(zip(names, refs_after)), file=sys.stderr)
        print(all(a - b < 10 for a, b in zip(refs_after, refs)), blocks_after - blocks,
              total_after - total)
    """)
    kept_none, blocks, total = done.stdout.split()
    assert kept_none == "True", done.stderr
    # The interpreter's own caches still settle over the first few thousand: up to about a hundred
    # and forty blocks and references in this thousand (3.10, and the debug builds of 3.14 and
    # 3.15), falling to a few in later ones. One kept by each failed import would be a thousand.
    assert int(blocks) < 500 and int(total) < 500, done.stdout


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sub-interpreters with their own GIL came in 3.12")
@pytest.mark.parametrize("first", ["the interpreter with its own GIL", "the main interpreter"])
def test_an_interpreter_with_its_own_gil_is_refused_whoever_came_first(run_py, first):
    # The import system refuses the modules to such an interpreter before their slots run,
    # since they claim no support for it; an interpreter with its own GIL cannot be made to
    # skip that check (its allocator is its own too). Whichever imports first, the main
    # interpreter keeps working.
    script = ("try:\n    import korvane.src.utils.unsealer\nexcept ImportError as e:\n"
              "    print('refused:', e)\n")
    done = run_py(f"""
        import sys
        if {first!r} == "the main interpreter":
            from korvane.src.utils import unsealer
        if sys.version_info >= (3, 13):
            import _interpreters as interpreters
            config = interpreters.new_config("isolated")
            config.check_multi_interp_extensions = False
            try:
                interpreters.create(config)
            except interpreters.InterpreterError:
                print("no such interpreter", flush=True)
            interp = interpreters.create(interpreters.new_config("isolated"))
            assert interpreters.exec(interp, {script!r}) is None
        else:
            import _xxsubinterpreters as interpreters
            print("no such interpreter", flush=True)
            interp = interpreters.create()
            interpreters.run_string(interp, {script!r})
        interpreters.destroy(interp)
        from korvane.src.utils import unsealer
        print(type(unsealer.get_population_density()).__name__)
    """)
    assert done.stdout.splitlines() == [
        "no such interpreter",
        "refused: module korvane.src.utils.unsealer does not support loading in subinterpreters",
        "DataFrame"]
