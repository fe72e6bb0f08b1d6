"""HTTP/3 through vask.QuicEndpoint.

1. One download over loopback, measured in the same run for two stacks
   moving the same bytes: a vask client fetching from a vask server (each a
   QuicEndpoint in its own process: bench/h3_peer.py) and ngtcp2's
   gtlsclient fetching a file of the same size from gtlsserver. For each: wall time (client start to
   client exit) and CPU seconds of client and server together, per GB, and
   the ratio vask / ngtcp2 (how many times the cost of ngtcp2 vask takes).
   Both stacks run with their default transport parameters.
2. In memory, one interpreter: handshakes per second (client and server
   H3Connection from the first Initial to the first request answered) and
   small requests per second on one connection.

``--quick`` moves 5 MB and runs few rounds (CI smoke run).
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import vask

# The in-memory client/server pair of the test suite, imported where the
# in-memory rows need it, so the download processes do not pay for it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

QUICK = "--quick" in sys.argv
SIZE = (5 if QUICK else 50) * 1000 * 1000
ROUNDS = 1 if QUICK else 3
HANDSHAKES = 20 if QUICK else 300
REQUESTS = 200 if QUICK else 5000
GB = 1e9


# --- measuring processes ----------------------------------------------------------

def cpu_of(pid):
    """Waits for pid and returns its user + system CPU seconds."""
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def stop(proc):
    """SIGTERM by pid, then the process's CPU seconds."""
    try:
        os.kill(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    cpu = cpu_of(proc.pid)
    proc.returncode = 0  # reaped by wait4 above
    return cpu


def timed_client(cmd, env=None, timeout=120):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return time.perf_counter() - start, usage.ru_utime + usage.ru_stime, proc.returncode
        if time.perf_counter() > deadline:
            os.kill(proc.pid, signal.SIGKILL)
        time.sleep(0.002)


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h3_peer.py")


def vask_download(folder, cert, key):
    server = subprocess.Popen([sys.executable, PEER, "--serve", cert, key], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    try:
        wall, client_cpu, rc = timed_client([sys.executable, PEER, "--fetch", str(port), cert, str(SIZE)])
    finally:
        server_cpu = stop(server)
    if rc != 0:
        raise SystemExit("the vask download failed")
    return wall, client_cpu + server_cpu


def gtls_download(folder, cert, key):
    htdocs = os.path.join(folder, "htdocs")
    os.makedirs(htdocs, exist_ok=True)
    with open(os.path.join(htdocs, "blob"), "wb") as f:
        f.write(bytes(SIZE))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # a free UDP port
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([shutil.which("gtlsserver") or "/usr/sbin/gtlsserver", "-q", "-d", htdocs,
                               "127.0.0.1", str(port), key, cert],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        wall, client_cpu, _ = timed_client(["gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1",
                                            str(port), f"https://localhost:{port}/blob"])
    finally:
        server_cpu = stop(server)
    return wall, client_cpu + server_cpu


def download_rows(folder, cert, key):
    have_gtls = shutil.which("gtlsclient") and (shutil.which("gtlsserver") or os.path.exists("/usr/sbin/gtlsserver"))
    vask_runs, gtls_runs = [], []
    for _ in range(ROUNDS):  # alternating, so both see the same machine
        vask_runs.append(vask_download(folder, cert, key))
        if have_gtls:
            gtls_runs.append(gtls_download(folder, cert, key))
    vw, vc = (statistics.median(r[i] for r in vask_runs) for i in (0, 1))
    print(f"{SIZE / 1e6:.0f} MB download over loopback (medians of {ROUNDS}; client + server CPU)")
    print(f"  vask   wall {vw * GB / SIZE:7.2f} s/GB   CPU {vc * GB / SIZE:7.2f} s/GB   {SIZE / vw / 1e6:7.1f} MB/s")
    if not gtls_runs:
        print("  (gtlsclient/gtlsserver not installed: no ngtcp2 row)")
        return
    gw, gc = (statistics.median(r[i] for r in gtls_runs) for i in (0, 1))
    print(f"  ngtcp2 wall {gw * GB / SIZE:7.2f} s/GB   CPU {gc * GB / SIZE:7.2f} s/GB   {SIZE / gw / 1e6:7.1f} MB/s")
    # Each round's ratio from the runs next to each other, then their spread.
    ratios = [[v[i] / g[i] for v, g in zip(vask_runs, gtls_runs)] for i in (0, 1)]
    spread = ["{:.2f} .. {:.2f}".format(min(r), max(r)) for r in ratios]
    print(f"  vask / ngtcp2: wall x{vw / gw:.2f} (rounds x{spread[0]}), CPU x{vc / gc:.2f} (rounds x{spread[1]})")


# --- in memory ----------------------------------------------------------------------

def answer(server):
    while (event := server.next_event()) is not vask.NEED_DATA:
        if type(event) is vask.Request:
            stream = server.stream(event.stream_id)
            stream.send_response(200, [(b"content-length", b"5")])
            stream.send_data(b"hello")
            stream.end_message()


def drain(conn):
    done = 0
    while (event := conn.next_event()) is not vask.NEED_DATA:
        done += type(event) is vask.EndOfMessage
    return done


def exchange(pair):
    pair.client.send_request(b"GET", b"/", b"", [(b"host", b"localhost")]).end_message()
    pair.settle()
    answer(pair.server)
    pair.settle()
    return drain(pair.client)


def memory_rows():
    from h3_pair import Pair

    start = time.perf_counter()
    for _ in range(HANDSHAKES):
        assert exchange(Pair().handshake()) == 1
    handshakes = HANDSHAKES / (time.perf_counter() - start)

    pair = Pair(server_kwargs={"transport_params": {"initial_max_streams_bidi": 1 << 20}}).handshake()
    start = time.perf_counter()
    done = sum(exchange(pair) for _ in range(REQUESTS))
    requests = REQUESTS / (time.perf_counter() - start)
    assert done == REQUESTS
    print("in memory, one interpreter")
    print(f"  handshakes (and one request each) {handshakes:9.0f} /s")
    print(f"  small requests on one connection  {requests:9.0f} /s")


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return cert, key


def main():
    if shutil.which("openssl") is None:
        print("HTTP/3 benchmark skipped: the openssl tool makes its certificate")
        return
    print(f"HTTP/3 benchmark ({'quick' if QUICK else 'full'})")
    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_certificate(folder)
        download_rows(folder, cert, key)
        memory_rows()


if __name__ == "__main__":
    main()
