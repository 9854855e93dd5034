"""Process helpers shared by the Python test drivers and the bench: free ports, file digests,
`velkaro serve` started on 127.0.0.1 and waited for, children ended by their own handle.

The scripts run as `python3 path/to/script.py`, so each puts this folder on sys.path itself.
"""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.request


MIB = 1024 * 1024


class Failed(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def start_serve(binary, base, port, log, token, env=None):
    """`velkaro serve` on 127.0.0.1:port over base, stdout and stderr into the open file log."""
    return subprocess.Popen(
        [str(binary), "serve", "--host", "127.0.0.1", "--port", str(port), "--dir", str(base)],
        stdout=log, stderr=subprocess.STDOUT,
        env=dict(os.environ, VELKARO_TOKEN=token, **(env or {})))


def wait_health(url, proc, what, limit=20, interval=0.02, log_path=None):
    """Waits until url/health answers 200; Failed if proc exits first or limit seconds pass (with
    the log's text when log_path is given, so the reason is in the test output)."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with urllib.request.urlopen(url + "/health", timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            detail = f"(exit {proc.poll()})"
            if log_path is not None:
                detail += ": " + log_path.read_text(errors="replace")
            raise Failed(f"{what} did not start {detail}")
        time.sleep(interval)


def kill_process(proc, timeout=20):
    """SIGKILL unless already gone, then reap. A process that outlives its SIGKILL is stuck in the
    kernel (a hung mount): say which one, rather than wait for the test's own timeout."""
    if proc.poll() is None:
        proc.kill()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        state = "?"
        try:
            with open(f"/proc/{proc.pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            pass
        command = " ".join(map(str, proc.args)) if isinstance(proc.args, list) else proc.args
        raise Failed(f"process {proc.pid} (state {state}) still there {timeout} s after SIGKILL: "
                     f"{command}")


def stop_process(proc, timeout=10):
    """SIGTERM and wait; True if it ended by itself, False if it had to be killed."""
    if proc.poll() is not None:
        return True
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        kill_process(proc)
        return False


def passed_run(keep, folder):
    """The exit code of a run that passed, its scratch folder removed unless it is to be kept."""
    if not keep:
        shutil.rmtree(folder, ignore_errors=True)
    return 0
