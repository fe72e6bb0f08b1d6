"""HTTP/3 through vask.QuicEndpoint.

1. One download over loopback, measured in the same run for two stacks
   moving the same bytes: a vask client fetching from a vask server (each a
   QuicEndpoint in its own process: bench/h3_peer.py) and ngtcp2's
   gtlsclient fetching a file of the same size from gtlsserver. For each: wall time (client start to
   client exit) and CPU seconds of client and server together, per GB, and
   the ratio vask / ngtcp2 (how many times the cost of ngtcp2 vask takes).
   Both stacks run as they come, with their default transport parameters
   (gtls finds the path MTU and sends 1444-byte datagrams on loopback;
   vask sends 1200-byte ones, the size QUIC allows without that search).
   Labelled rows follow from the same rounds: ngtcp2 held to 1200-byte
   datagrams, the cost of a 1-byte download (start-up, handshake, exit) on
   each stack, and the ratio once that is taken off.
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
GTLSSERVER = shutil.which("gtlsserver") or "/usr/sbin/gtlsserver"
# gtls finds a path MTU (1444-byte datagrams on loopback); vask sends
# 1200-byte ones, the size QUIC allows without that search. A labelled row
# turns the search off, so both stacks move the file in datagrams of one size.
NO_PMTUD = ["--no-pmtud"]


def vask_download(size, cert, key, htdocs):
    server = subprocess.Popen([sys.executable, PEER, "--serve", cert, key], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    try:
        wall, client_cpu, rc = timed_client([sys.executable, PEER, "--fetch", str(port), cert, str(size)])
    finally:
        server_cpu = stop(server)
    if rc != 0:
        raise SystemExit("the vask download failed")
    return wall, client_cpu + server_cpu


def gtls_download(size, cert, key, htdocs, options=()):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # a free UDP port
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([GTLSSERVER, "-q", *options, "-d", htdocs, "127.0.0.1", str(port), key, cert],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        wall, client_cpu, rc = timed_client(["gtlsclient", "-q", *options, "--exit-on-all-streams-close",
                                             "127.0.0.1", str(port), f"https://localhost:{port}/{size}"])
    finally:
        server_cpu = stop(server)
    if rc != 0:
        raise SystemExit("the gtls download failed")
    return wall, client_cpu + server_cpu


def per_gb(seconds, size):
    return seconds * GB / size


def ratio_line(name, vask_runs, peer_runs):
    """vask / peer for wall and CPU: the medians' ratio and the spread of
    the ratios of the runs made next to each other."""
    parts = []
    for i, what in ((0, "wall"), (1, "CPU")):
        ratios = [v[i] / p[i] for v, p in zip(vask_runs, peer_runs)]
        median = statistics.median(r[i] for r in vask_runs) / statistics.median(r[i] for r in peer_runs)
        parts.append(f"{what} x{median:.2f} (rounds x{min(ratios):.2f} .. {max(ratios):.2f})")
    print(f"  {name}: " + ", ".join(parts))


def stack_line(name, runs, size):
    wall, cpu = (statistics.median(r[i] for r in runs) for i in (0, 1))
    print(f"  {name:<28} wall {per_gb(wall, size):7.2f} s/GB   CPU {per_gb(cpu, size):7.2f} s/GB   "
          f"{size / wall / 1e6:7.1f} MB/s")


def download_rows(folder, cert, key):
    have_gtls = shutil.which("gtlsclient") and os.path.exists(GTLSSERVER)
    htdocs = os.path.join(folder, "htdocs")
    os.makedirs(htdocs, exist_ok=True)
    for size in (SIZE, 1):
        with open(os.path.join(htdocs, str(size)), "wb") as f:
            f.write(bytes(size))
    kinds = {"vask": (vask_download, SIZE, ()), "vask 1 B": (vask_download, 1, ())}
    if have_gtls:
        kinds.update({"ngtcp2": (gtls_download, SIZE, ()), "ngtcp2 1 B": (gtls_download, 1, ()),
                      "ngtcp2 1200": (gtls_download, SIZE, NO_PMTUD)})
    runs = {name: [] for name in kinds}
    names = list(kinds)
    for r in range(ROUNDS):  # alternating, and which goes first too, so all see the same machine
        for name in names[r % len(names):] + names[:r % len(names)]:
            fn, size, options = kinds[name]
            runs[name].append(fn(size, cert, key, htdocs, *([options] if options else [])))
    print(f"{SIZE / 1e6:.0f} MB download over loopback (medians of {ROUNDS}; whole processes, client + server CPU)")
    stack_line("vask", runs["vask"], SIZE)
    if not have_gtls:
        print("  (gtlsclient/gtlsserver not installed: no ngtcp2 row)")
        return
    stack_line("ngtcp2", runs["ngtcp2"], SIZE)
    ratio_line("vask / ngtcp2", runs["vask"], runs["ngtcp2"])
    # Labelled extras: the same stacks in the same rounds.
    stack_line("ngtcp2, 1200-byte datagrams", runs["ngtcp2 1200"], SIZE)
    ratio_line("vask / ngtcp2 held to 1200-byte datagrams", runs["vask"], runs["ngtcp2 1200"])
    v1, g1 = (statistics.median(r[1] for r in runs[k]) for k in ("vask 1 B", "ngtcp2 1 B"))
    print(f"  start-up, handshake and exit (a 1-byte file): vask {v1 * 1000:.0f} ms CPU, ngtcp2 {g1 * 1000:.0f} ms CPU")
    after = {k: [(w - w1, c - c1) for (w, c), (w1, c1) in zip(runs[k], runs[k + " 1 B"])] for k in ("vask", "ngtcp2")}
    if min(min(r) for k in after for r in after[k]) <= 0:
        print("  after that: the file is too small to tell the transfer from the start-up")
        return
    ratio_line(f"after that (each {SIZE / 1e6:.0f} MB run less the 1-byte run of its round), vask / ngtcp2",
               after["vask"], after["ngtcp2"])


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
