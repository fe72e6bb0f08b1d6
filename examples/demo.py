"""`make demo`: starts the example server on a free port, runs a few
exchanges through it and prints them, then stops the server."""

import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import h1_client  # noqa: E402
import h2_client  # noqa: E402


def start_server():
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "h1_server.py"), "--port", "0"],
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


def run_curl(args):
    out = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True)
    lines = []
    for line in out.stderr.splitlines():
        if line[:2] in ("> ", "< ") or line.startswith("* Re-using") or line.startswith("* Connection #0"):
            lines.append(line)
    lines += ["body: " + b for b in out.stdout.splitlines()]
    return lines


def main():
    proc, host, port = start_server()
    base = f"http://{host}:{port}"
    print(f"vask demo: HTTP/1.1 server (pid {proc.pid}) on {base}")
    try:
        if shutil.which("curl"):
            show("curl: two URLs over one keep-alive connection",
                 run_curl(["-v", f"{base}/", f"{base}/chunked", "--raw"]))
            show("curl: POST with Expect: 100-continue",
                 run_curl(["-v", "-H", "Expect: 100-continue", "--data-binary", "ping", f"{base}/echo"]))
            show("curl: HEAD", run_curl(["-v", "-I", f"{base}/"]))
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


def run_curl_h2(args):
    out = subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True)
    lines = []
    for line in out.stderr.splitlines():
        if line.startswith(("< HTTP/", "> GET", "> Upgrade", "< Upgrade", "< x-checksum", "* Re-using")):
            lines.append(line)
    lines += ["body: " + b for b in out.stdout.splitlines()]
    return lines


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


if __name__ == "__main__":
    main()
