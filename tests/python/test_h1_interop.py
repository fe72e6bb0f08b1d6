"""HTTP/1.1 against independent peers: curl, h11 and Python's http.server."""

import hashlib
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from interop import EXAMPLES, example_server, need_binary, run, stop

sys.path.insert(0, EXAMPLES)
import h1_client  # noqa: E402

import vask  # noqa: E402

h11 = pytest.importorskip("h11")


@pytest.fixture(scope="module")
def server():
    with example_server() as address:
        yield address


def curl(*args, input=None):
    need_binary("curl")
    result = run(["curl", "-sS", "--max-time", "10", *args], input=input)
    assert result.returncode == 0, result.stderr.decode()
    return result


class TestCurlAgainstVaskServer:
    def test_two_urls_share_one_connection(self, server):
        host, port = server
        r = curl("-v", f"http://{host}:{port}/", f"http://{host}:{port}/chunked")
        err = r.stderr.decode()
        assert r.stdout.decode() == "Hello from vask over HTTP/1.1\none two three\n"
        assert "e-using existing connection" in err or "Reusing existing connection" in err

    def test_http_1_0_request_gets_a_closing_response(self, server):
        host, port = server
        r = curl("-v", "--http1.0", f"http://{host}:{port}/")
        assert r.stdout == b"Hello from vask over HTTP/1.1\n"
        assert "< Connection: close" in r.stderr.decode()

    def test_http_1_0_request_gets_no_chunk_framing(self, server):
        host, port = server
        r = curl("-v", "--raw", "--http1.0", f"http://{host}:{port}/chunked")
        assert r.stdout == b"one two three\n"
        assert "Transfer-Encoding" not in r.stderr.decode()

    def test_head_has_length_but_no_body(self, server):
        host, port = server
        r = curl("-I", f"http://{host}:{port}/")
        head = r.stdout.decode()
        assert head.startswith("HTTP/1.1 200 OK\r\n")
        assert "Content-Length: 30\r\n" in head
        assert head.endswith("\r\n\r\n")

    def test_chunked_upload_is_echoed(self, server):
        host, port = server
        body = os.urandom(50000)
        r = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@-", f"http://{host}:{port}/echo",
                 input=body)
        assert r.stdout == body

    def test_expect_100_continue(self, server):
        host, port = server
        r = curl("-v", "-H", "Expect: 100-continue", "--data-binary", "ping", f"http://{host}:{port}/echo")
        assert "HTTP/1.1 100 Continue" in r.stderr.decode()
        assert r.stdout == b"ping"

    def test_trailers_reach_curl(self, server):
        host, port = server
        r = curl("--raw", f"http://{host}:{port}/chunked")
        digest = hashlib.sha256(b"one two three\n").hexdigest()
        assert f"X-Checksum: {digest}".encode() in r.stdout

    def test_malformed_request_gets_400_and_close(self, server):
        with socket.create_connection(server, timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert data.startswith(b"HTTP/1.1 400 Bad Request\r\n")
        assert b"Connection: close\r\n" in data


def h11_exchange(sock, conn, events):
    for event in events:
        sock.sendall(conn.send(event))
    received = []
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            conn.receive_data(sock.recv(65536))
            continue
        received.append(event)
        if type(event) is h11.EndOfMessage:
            return received


def test_h11_client_against_vask_server(server):
    host, port = server
    with socket.create_connection(server, timeout=5) as sock:
        conn = h11.Connection(h11.CLIENT)
        got = h11_exchange(sock, conn, [
            h11.Request(method="POST", target="/echo",
                        headers=[("Host", host), ("Transfer-Encoding", "chunked")]),
            h11.Data(data=b"abc"), h11.Data(data=b"def"), h11.EndOfMessage()])
        assert got[0].status_code == 200
        assert b"".join(e.data for e in got if type(e) is h11.Data) == b"abcdef"
        conn.start_next_cycle()
        got = h11_exchange(sock, conn, [h11.Request(method="GET", target="/chunked", headers=[("Host", host)]),
                                        h11.EndOfMessage()])
        assert b"".join(e.data for e in got if type(e) is h11.Data) == b"one two three\n"
        digest = hashlib.sha256(b"one two three\n").hexdigest().encode()
        assert (b"x-checksum", digest) in list(got[-1].headers)


def test_vask_client_against_h11_server():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    seen = []

    def serve():
        sock, _ = listener.accept()
        sock.settimeout(5)
        conn = h11.Connection(h11.SERVER)
        with sock:
            for _ in range(2):
                body = b""
                while True:
                    event = conn.next_event()
                    if event is h11.NEED_DATA:
                        conn.receive_data(sock.recv(65536))
                    elif type(event) is h11.Request:
                        seen.append(event.target)
                    elif type(event) is h11.Data:
                        body += event.data
                    elif type(event) is h11.EndOfMessage:
                        break
                reply = b"got " + body
                sock.sendall(conn.send(h11.Response(status_code=200, headers=[
                    ("Transfer-Encoding", "chunked"), ("Trailer", "X-Done")])))
                sock.sendall(conn.send(h11.Data(data=reply)))
                sock.sendall(conn.send(h11.EndOfMessage(headers=[("X-Done", "yes")])))
                conn.start_next_cycle()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    client = h1_client.Client("127.0.0.1", port)
    first = client.request(b"POST", b"/one", b"payload")
    second = client.request(b"GET", b"/two")
    client.close()
    thread.join(timeout=10)
    listener.close()
    assert seen == [b"/one", b"/two"]
    assert first.body == b"got payload" and second.body == b"got "
    assert [(n.lower(), v) for n, v in first.trailers] == [(b"x-done", b"yes")]


HTTP_SERVER = textwrap.dedent("""
    import http.server, sys
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        def do_GET(self):
            body = ("%s from port %d" % (self.path, self.client_address[1])).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *args):
            pass
    s = http.server.HTTPServer(("127.0.0.1", 0), H)
    print("listening on 127.0.0.1:%d" % s.server_address[1], flush=True)
    s.serve_forever()
""")


def test_vask_client_keeps_alive_against_http_server():
    proc = subprocess.Popen([sys.executable, "-c", HTTP_SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().strip().rsplit(":", 1)[1])
        client = h1_client.Client("127.0.0.1", port)
        bodies = [client.request(b"GET", p).body for p in (b"/a", b"/b", b"/c")]
        client.close()
    finally:
        stop(proc)
    ports = {b.rsplit(b" ", 1)[1] for b in bodies}
    assert [b.split(b" ")[0] for b in bodies] == [b"/a", b"/b", b"/c"]
    assert len(ports) == 1, "all three requests must share one connection"
