"""`make demo`: starts the example server on a free port, runs a few
exchanges through it and prints them, then stops the server."""

import os
import asyncio
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import h1_client  # noqa: E402
import h2_client  # noqa: E402
import h3_client  # noqa: E402


def start_server(script="h1_server.py", *args):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, script), "--port", "0", *args],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit(f"demo: the server did not start ({line!r})")
    host, port = line.rsplit(" ", 1)[1].rsplit(":", 1)
    return proc, host, int(port)


def stop_server(proc):
    try:
        os.kill(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def show(title, lines):
    print(f"\n--- {title}")
    for line in lines:
        print("  " + line)


def body_lines(text):
    """A body as a person reads it: its lines, indented under a heading."""
    lines = text.splitlines()
    return ["body:"] + ["    " + line for line in lines] if lines else ["body: (empty)"]


def run_curl(args, head=False):
    out = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True)
    lines = []
    for line in out.stderr.splitlines():
        if line[:2] in ("> ", "< ") or line.startswith("* Re-using") or line.startswith("* Connection #0"):
            lines.append(line)
    # A HEAD response has no body: curl prints its headers again on stdout,
    # and they are shown above already.
    return lines if head else lines + body_lines(out.stdout)


def main():
    proc, host, port = start_server()
    base = f"http://{host}:{port}"
    print(f"vask demo: HTTP/1.1 server (pid {proc.pid}) on {base}")
    try:
        if shutil.which("curl"):
            show("curl: two URLs over one keep-alive connection (the second one chunked)",
                 run_curl(["-v", f"{base}/", f"{base}/chunked"]))
            show("curl: POST with Expect: 100-continue",
                 run_curl(["-v", "-H", "Expect: 100-continue", "--data-binary", "ping", f"{base}/echo"]))
            show("curl: HEAD", run_curl(["-v", "-I", f"{base}/"], head=True))
        else:
            print("\n(curl is not installed: showing the vask client only)")
        client = h1_client.Client(host, port)
        lines = []
        for method, target, body in ((b"GET", b"/", None), (b"GET", b"/chunked", None),
                                     (b"POST", b"/echo", b"hello vask"), (b"GET", b"/missing", None)):
            r = client.request(method, target, body)
            lines.append(f"{method.decode()} {target.decode()} -> {r.status} {r.reason.decode()}: "
                         f"{r.body!r}" + (f" trailers={r.trailers}" if r.trailers else ""))
        client.close()
        show("vask client: four requests over one keep-alive connection", lines)
        show_http2(host, port, base)
    finally:
        stop_server(proc)
    print(f"\nserver (pid {proc.pid}) stopped")
    show_http3()


def run_curl_h2(args):
    out = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True)
    lines = []
    for line in out.stderr.splitlines():
        if line.startswith(("< HTTP/", "> GET", "> Upgrade", "< Upgrade", "< x-checksum", "* Re-using")):
            lines.append(line)
    return lines + body_lines(out.stdout)


def show_http2(host, port, base):
    """The same port speaks HTTP/2: upgraded from HTTP/1.1, or with prior
    knowledge (the server recognises the client preface)."""
    if shutil.which("curl"):
        show("curl --http2: h2c upgrade from an HTTP/1.1 request, then a second URL over HTTP/2",
             run_curl_h2(["-v", "--http2", f"{base}/", f"{base}/chunked"]))
        show("curl --http2-prior-knowledge: HTTP/2 from the first byte",
             run_curl_h2(["-v", "--http2-prior-knowledge", f"{base}/"]))
    client = h2_client.Client(host, port)
    requests = [(b"GET", b"/", None), (b"GET", b"/chunked", None), (b"POST", b"/echo", b"hello vask"),
                (b"GET", b"/missing", None)]
    lines = []
    for (method, target, _), r in zip(requests, client.fetch(requests)):
        lines.append(f"stream {r.stream_id}: {method.decode()} {target.decode()} -> {r.status}: {bytes(r.body)!r}"
                     + (f" trailers={r.trailers}" if r.trailers else ""))
    client.close()
    show("vask HTTP/2 client (prior knowledge): four concurrent streams on one connection", lines)


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return key, cert


def show_http3():
    """HTTP/3 over QUIC on loopback: the example server on a QuicEndpoint,
    fetched by the vask client and by ngtcp2's gtlsclient."""
    if shutil.which("openssl") is None:
        print("\n(openssl is not installed: no certificate for the HTTP/3 demo)")
        return
    with tempfile.TemporaryDirectory() as folder:
        key, cert = make_certificate(folder)
        proc, host, port = start_server("h3_server.py", "--cert", cert, "--key", key)
        print(f"\nvask demo: HTTP/3 server (pid {proc.pid}) on udp {host}:{port}, certificate made by openssl")
        try:
            import vask

            requests = [(b"GET", b"/", None), (b"GET", b"/size/24", None), (b"POST", b"/echo", b"hello vask"),
                        (b"HEAD", b"/", None), (b"GET", b"/missing", None)]
            responses = asyncio.run(h3_client.fetch(host, port, vask.load_certificate(cert), requests))
            lines = []
            for (method, path, _), (status, headers, body) in zip(requests, responses):
                lines.append(f"{method.decode()} {path.decode()} -> {status}")
                lines += [f"  {n.decode()}: {v.decode()}" for n, v in headers]
                if method != b"HEAD":
                    lines += ["  " + line for line in body_lines(body.decode("utf-8", "replace"))]
            show("vask HTTP/3 client: five requests at once on one QUIC connection", lines)
            gtls = shutil.which("gtlsclient")
            if gtls:
                with tempfile.TemporaryDirectory() as download:
                    subprocess.run([gtls, "-q", "--exit-on-all-streams-close", f"--download={download}", host,
                                    str(port), f"https://localhost:{port}/", f"https://localhost:{port}/size/40"],
                                   capture_output=True, timeout=15)
                    lines = []
                    for name, path in (("index.html", "/"), ("40", "/size/40")):
                        saved = os.path.join(download, name)
                        text = open(saved).read() if os.path.exists(saved) else ""
                        lines += [f"GET {path}"] + ["  " + line for line in body_lines(text)]
                    show("gtlsclient (ngtcp2) fetching from the vask HTTP/3 server", lines)
            else:
                print("\n(gtlsclient is not installed: scripts/ensure-deps interop installs ngtcp2-client)")
        finally:
            stop_server(proc)
        print(f"\nHTTP/3 server (pid {proc.pid}) stopped")


if __name__ == "__main__":
    main()
