"""HTTP/2 against independent peers on loopback: curl (prior knowledge and
the h2c upgrade), nghttp, h2load and nghttpd."""

import hashlib
import os
import re
import sys

import pytest

from interop import EXAMPLES, example_server, need_binary, nghttpd, run

sys.path.insert(0, EXAMPLES)
import h2_client  # noqa: E402

HELLO = b"Hello from vask over HTTP/2\n"


@pytest.fixture(scope="module")
def server():
    with example_server() as address:
        yield "http://%s:%d" % address


@pytest.fixture(scope="module")
def upload(tmp_path_factory):
    """A file larger than the initial windows (so the upload waits on them)."""
    path = tmp_path_factory.mktemp("h2") / "upload.bin"
    path.write_bytes(os.urandom(300 * 1024))
    return path


def peer(*cmd):
    need_binary(cmd[0])
    result = run(list(cmd))
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result


class TestCurl:
    def test_prior_knowledge(self, server):
        r = peer("curl", "-sS", "--max-time", "10", "-v", "--http2-prior-knowledge", server + "/")
        assert r.stdout == HELLO
        assert "< HTTP/2 200" in r.stderr.decode()

    def test_upgrade_then_more_urls_on_the_same_connection(self, server):
        r = peer("curl", "-sS", "--max-time", "10", "-v", "--http2", server + "/", server + "/chunked",
                 server + "/missing")
        err = r.stderr.decode()
        assert "< HTTP/1.1 101 Switching Protocols" in err
        assert err.count("< HTTP/2 200") == 2 and "< HTTP/2 404" in err
        assert err.count("Re-using existing connection") == 2
        digest = hashlib.sha256(b"one two three\n").hexdigest()
        assert "< x-checksum: " + digest in err
        assert r.stdout == HELLO + b"one two three\n" + b"not found\n"

    @pytest.mark.parametrize("mode", ["--http2-prior-knowledge", "--http2"])
    def test_upload_echoed(self, server, upload, mode):
        r = peer("curl", "-sS", "--max-time", "10", mode, "--data-binary", "@" + str(upload), server + "/echo")
        assert hashlib.sha256(r.stdout).digest() == hashlib.sha256(upload.read_bytes()).digest()

    def test_head(self, server):
        r = peer("curl", "-sS", "--max-time", "10", "-I", "--http2-prior-knowledge", server + "/")
        assert r.stdout.startswith(b"HTTP/2 200") and b"content-length: 28" in r.stdout


class TestNghttp:
    def test_frames_of_one_request(self, server):
        r = peer("nghttp", "-nv", "-t", "10", server + "/chunked")
        out = r.stdout.decode()
        assert "recv SETTINGS frame" in out and "; ACK" in out
        assert re.search(r"recv HEADERS frame <length=\d+, flags=0x05, stream_id=13>", out)  # trailers
        assert out.count("recv DATA frame") == 3

    def test_many_streams(self, server):
        r = peer("nghttp", "-nv", "-t", "10", "-m", "40", server + "/")
        out = r.stdout.decode()
        assert out.count(":status: 200") == 40
        assert "error_code=NO_ERROR" in out

    def test_upload_larger_than_the_window(self, server, upload):
        r = peer("nghttp", "-t", "10", "-d", str(upload), server + "/echo")
        assert r.stdout == upload.read_bytes()

    def test_upgrade(self, server):
        r = peer("nghttp", "-uv", "-t", "10", server + "/")
        out = r.stdout.decode()
        assert "HTTP Upgrade success" in out and ":status: 200" in out


def test_h2load_every_request_succeeds(server):
    r = peer("h2load", "-n", "20000", "-c", "10", "-m", "50", server + "/")
    out = r.stdout.decode()
    assert "20000 succeeded, 0 failed, 0 errored, 0 timeout" in out, out
    assert "status codes: 20000 2xx" in out


def test_vask_client_against_nghttpd(tmp_path):
    files = {"small.txt": b"small file\n", "big.bin": os.urandom(5 * 1024 * 1024)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    with nghttpd(str(tmp_path)) as port:
        client = h2_client.Client("127.0.0.1", port)
        try:
            results = client.fetch([(b"GET", b"/small.txt", None), (b"GET", b"/big.bin", None),
                                    (b"GET", b"/absent", None)])
        finally:
            client.close()
    small, big, absent = results
    assert (small.status, bytes(small.body)) == (200, files["small.txt"])
    assert big.status == 200
    assert hashlib.sha256(big.body).digest() == hashlib.sha256(files["big.bin"]).digest()
    assert absent.status == 404
