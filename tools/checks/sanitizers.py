"""The environment the suite runs in against AddressSanitizer and UndefinedBehaviorSanitizer
builds (the sanitize nox session), and the reports they leave."""

import pathlib
import sys

CHECKS = pathlib.Path(__file__).resolve().parent


def environment(runtime, reports):
    """The suite's variables: `runtime(name)` is the path of a sanitizer runtime library, and
    reports go to files in `reports`, since pytest captures a test's stderr and loses it when
    the runtime aborts the process."""
    return {
        "KORVANE_SANITIZE": "1",
        # The runtimes must come first; the interpreter itself is not instrumented.
        "LD_PRELOAD": f"{runtime('libasan.so')} {runtime('libubsan.so')}",
        # Every allocation through malloc, so that ASan sees the objects we touch.
        "PYTHONMALLOC": "malloc",
        # No leak detection: the interpreter does not free everything at exit, which
        # LeakSanitizer would report as ours; what a call keeps is measured by the normal
        # suite. Stack frames used after return and globals read before their constructor
        # ran are reported too.
        "ASAN_OPTIONS": ":".join([
            "detect_leaks=0", "abort_on_error=1", "detect_stack_use_after_return=1",
            "check_initialization_order=1", "strict_init_order=1",
            f"log_path={pathlib.Path(reports, 'asan')}", f"suppressions={CHECKS / 'asan.supp'}"]),
        "UBSAN_OPTIONS": ":".join([
            "print_stacktrace=1", "halt_on_error=1", "report_error_type=1",
            f"log_path={pathlib.Path(reports, 'ubsan')}", f"suppressions={CHECKS / 'ubsan.supp'}"]),
    }


def print_reports(reports):
    """Prints every report in `reports` to stderr; how many there were. A report from a
    subprocess whose test expected it to fail would otherwise pass unseen."""
    found = sorted(pathlib.Path(reports).glob("*"))
    for path in found:
        print(f"--- {path}", path.read_text(errors="replace"), sep="\n", file=sys.stderr)
    return len(found)
