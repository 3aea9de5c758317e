"""Runs one command and measures its wall time and peak RSS.

The command runs under vx-bench-time, a small C++ parent that forks it,
waits for it and writes the figures: measuring from this Python process
would count its own memory in the command's peak RSS (ru_maxrss keeps the
high-water mark from before exec).
"""
import os
import signal
import subprocess
import threading

TIMER = None   # path of vx-bench-time; set by the suite


class Outcome:
    def __init__(self, seconds, rss_kb, error=None):
        self.seconds = seconds
        self.rss_kb = rss_kb      # largest resident set of the command or a child it waited for
        self.error = error        # None, or why the run does not count


def timed(args, log_path, stdin_data=b"", env=None, cwd=None, timeout=1800, ok_codes=(0,)):
    """A non-zero exit (other than ok_codes) or a time-out is an error."""
    figures = log_path + ".time"
    with open(log_path, "ab") as log:
        log.write(("$ " + " ".join(args) + "\n").encode())
        log.flush()
        p = subprocess.Popen([TIMER, figures] + list(args), stdin=subprocess.PIPE, stdout=log, stderr=log,
                             env=env, cwd=cwd, start_new_session=True)
        timer = threading.Timer(timeout, lambda: os.killpg(p.pid, signal.SIGKILL))
        timer.start()
        try:
            try:
                p.stdin.write(stdin_data)
                p.stdin.close()
            except BrokenPipeError:
                pass
            p.wait()
        finally:
            timer.cancel()
    try:
        with open(figures) as f:
            seconds, rss, code = f.read().split()
        os.unlink(figures)
    except (OSError, ValueError):
        return Outcome(0.0, 0, f"{os.path.basename(args[0])}: no figures (killed after {timeout} s?)")
    code = int(code)
    error = None
    if code not in ok_codes:
        error = f"{os.path.basename(args[0])} exited with {code} (see {log_path})"
    return Outcome(float(seconds), int(rss), error)


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
