"""What a call leaves behind: no files opened, no memory kept, a clean interpreter exit."""

import os
import sys

import pytest

from support import KEY, SANITIZED


def test_a_call_opens_no_file(run_py):
    done = run_py("""
        import sys
        from korvane.src.utils import unsealer
        unsealer.get_population_density()   # lets pandas finish its lazy imports
        opened = []
        sys.addaudithook(lambda event, args: event == "open" and opened.append(args[0]))
        unsealer.get_population_density()
        print(opened)
    """)
    assert done.stdout.strip() == "[]"


# pandas' TextReader keeps one small object per read_csv call on 3.8 to 3.10; the same job done
# by a plain Python module grows alike, so there the success path reads through a stand-in.
OLD_PANDAS_LEAK = sys.version_info < (3, 11)
STAND_IN = "unsealer.pd = types.SimpleNamespace(read_csv=lambda stream: stream.read())"

CALLS = {
    "success": ("unsealer.decrypt_txt_to_df(KEY)", STAND_IN if OLD_PANDAS_LEAK else ""),
    "success through get_population_density": ("unsealer.get_population_density()", STAND_IN),
    "wrong key": ("unsealer.decrypt_txt_to_df(Fernet.generate_key())", ""),
    "argument error": ("unsealer.decrypt_txt_to_df()", ""),
    "no-argument error": ("unsealer.get_population_density(1)", ""),
    "missing global": ("unsealer.get_population_density()", "del unsealer.decrypt_txt_to_df"),
}


def growth(run_py, call, setup, counter):
    """How much `counter` (sys.getallocatedblocks, sys.gettotalrefcount) grows over two batches
    of 500 calls after a warm-up, each batch measured from the same base."""
    done = run_py(f"""
        import gc, sys, types
        from cryptography.fernet import Fernet
        from korvane.src.utils import unsealer
        KEY = {KEY!r}
        unsealer.data = Fernet(KEY).encrypt(b"a,b\\n1,2\\n")
        {setup}
        def run(n):
            for _ in range(n):
                try:
                    {call}
                except Exception:
                    pass
            gc.collect()
            return sys.{counter}()
        run(50)
        base = run(1)
        print(run(500) - base, run(500) - base)
    """)
    return tuple(map(int, done.stdout.split()))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runs use PYTHONMALLOC=malloc, under which "
                    "sys.getallocatedblocks() is always 0")
@pytest.mark.parametrize("call, setup", CALLS.values(), ids=CALLS.keys())
def test_calls_keep_no_memory(run_py, call, setup):
    first, second = growth(run_py, call, setup, "getallocatedblocks")
    # pandas' caches drift by a few blocks a batch; a leak of one block a call would add 500.
    assert second - first < 250


# Every call path and error path, for the reference count of a debug interpreter, which counts
# each reference wherever pandas keeps its blocks. pandas' wheels are release builds, whose
# own reference counting the debug total does not follow: a plain read_csv moves it by some 180
# a call, so the success path reads through the stand-in here too.
REFERENCE_PATHS = {
    **CALLS,
    "success": ("unsealer.decrypt_txt_to_df(KEY)", STAND_IN),
    "malformed key": ("unsealer.decrypt_txt_to_df(b'short')", ""),
    "key of the wrong type": ("unsealer.decrypt_txt_to_df(3)", ""),
    "keyword": ("unsealer.decrypt_txt_to_df(key=KEY)", STAND_IN),
    "unexpected keyword": ("unsealer.decrypt_txt_to_df(KEY, other=1)", ""),
    "too many arguments": ("unsealer.decrypt_txt_to_df(KEY, KEY)", ""),
    "missing Fernet": ("unsealer.decrypt_txt_to_df(KEY)", "del unsealer.Fernet"),
    "missing data": ("unsealer.decrypt_txt_to_df(KEY)", "del unsealer.data"),
    "missing pd": ("unsealer.decrypt_txt_to_df(KEY)", "del unsealer.pd"),
    "plaintext not UTF-8": ("unsealer.decrypt_txt_to_df(KEY)",
                            "unsealer.data = Fernet(KEY).encrypt(bytes([255]))"),
    "io unimportable": ("unsealer.decrypt_txt_to_df(KEY)", "sys.modules['io'] = None"),
}


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
@pytest.mark.parametrize("call, setup", REFERENCE_PATHS.values(), ids=REFERENCE_PATHS.keys())
def test_calls_keep_no_reference(run_py, call, setup):
    first, second = growth(run_py, call, setup, "gettotalrefcount")
    # A reference kept by each call would add 500 a batch; caches settle within the first.
    assert second - first < 50, (first, second)


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer keeps freed memory in quarantine")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads resident memory from /proc")
def test_resident_memory_stays_flat(run_py):
    done = run_py("""
        import mmap
        from korvane.src.utils import unsealer
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * mmap.PAGESIZE
        def run(n):
            for _ in range(n):
                unsealer.get_population_density()
            return resident()
        run(5)
        base = run(20)
        print(run(20) - base, run(20) - base)
    """)
    growth = [int(value) for value in done.stdout.split()]
    # Keeping the plaintext of each call would add 15 MB a batch.
    assert max(growth) < 8 * 2**20, growth


def test_interpreter_exits_cleanly_after_failures(run_py):
    done = run_py("""
        import sys
        sys.modules["pandas"] = None
        try:
            import korvane.src.utils.unsealer
        except ImportError:
            pass
        else:
            raise SystemExit("imported although pandas is blocked")
        del sys.modules["pandas"]
        from korvane.src.utils import unsealer
        unsealer.get_population_density()
    """)
    # cryptography warns on 3.8 that its support for 3.8 is deprecated; nothing else may appear.
    noise = [line for line in done.stderr.splitlines() if "CryptographyDeprecationWarning" not in line
             and "from cryptography" not in line]
    assert done.returncode == 0 and noise == []
