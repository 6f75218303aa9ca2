"""Work run side by side: the one runner of the sessions' and the tools' parallel work.

Jobs run `workers` at a time, each in a thread of its own, while the caller goes on. A job is a
function of the runner; the processes it starts through the runner's start() run in process
groups of their own, and leaving the `with` block kills every group still running (a failure,
or Ctrl-C), the Debian root's runner and everything under it with it, so that nothing
outlives the run.

Runs on every supported interpreter (the tools import it), so no syntax past 3.8's.
"""

import os
import signal
import subprocess
import threading


class Parallel:
    def __init__(self, jobs, workers=2, stop_on_failure=True):
        self.jobs = list(jobs)  # [(what, function(runner) -> None, or what went wrong)]
        self.pending = list(reversed(self.jobs))
        self.failures = {}  # {what: what went wrong}
        self.stop_on_failure = stop_on_failure
        self.running = set()  # the processes started through start() and not yet ended
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._work, daemon=True)
                        for _ in range(min(workers, len(self.jobs)))]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        with self.lock:
            for process in self.running:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
        for thread in self.threads:
            thread.join()

    def start(self, command, **options):
        """subprocess.Popen(command, **options), in a process group that leaving the `with`
        block kills."""
        with self.lock:
            if self.stopping.is_set():
                raise RuntimeError("the run is ending")
            process = subprocess.Popen(command, start_new_session=True, **options)
            self.running.add(process)
        return process

    def ended(self, process):
        """`process`, started through start(), waited for: its exit status."""
        code = process.wait()
        with self.lock:
            self.running.discard(process)
        return code

    def _work(self):
        while not self.stopping.is_set():
            with self.lock:
                if not self.pending or (self.failures and self.stop_on_failure):
                    return
                what, function = self.pending.pop()
            try:
                failure = function(self)
            except Exception as error:  # the job's, reported as its failure
                failure = f"{type(error).__name__}: {error}"
            if failure and not self.stopping.is_set():
                self.failures[what] = failure

    def wait(self):
        """Waits for every job; {what: what went wrong} of those that failed."""
        for thread in self.threads:
            thread.join()
        return dict(self.failures)
