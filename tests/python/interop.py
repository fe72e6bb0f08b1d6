"""Shared helpers for tests that drive real peers on loopback.

Every process a test starts is bounded in time and stopped by its pid.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
PEER_TIMEOUT = 20


def need_binary(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed (scripts/ensure-deps interop installs it)")
    return path


def stop(proc):
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


@contextlib.contextmanager
def example_server(script="h1_server.py", *args):
    """Starts an example server on a free port; yields (host, port)."""
    proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, script), "--port", "0", *args],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        assert line.startswith("listening on "), f"server did not start: {line!r}"
        host, port = line.rsplit(" ", 1)[1].rsplit(":", 1)
        yield host, int(port)
    finally:
        stop(proc)


def peer_env():
    """The environment for a peer binary: without the sanitizer runtime that
    the sanitized test run preloads (curl, for one, hangs under it)."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"):
        env.pop(name, None)
    return env


def run(cmd, input=None):
    return subprocess.run(cmd, input=input, capture_output=True, timeout=PEER_TIMEOUT, env=peer_env())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def nghttpd(root):
    """Starts nghttpd (cleartext, prior knowledge) serving `root` on a free
    loopback port; yields the port once it accepts connections."""
    binary = need_binary("nghttpd")
    port = free_port()
    proc = subprocess.Popen([binary, "--no-tls", "-a", "127.0.0.1", "-d", root, str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env())
    try:
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("nghttpd did not start")
                time.sleep(0.05)
        yield port
    finally:
        stop(proc)
