"""A small blocking HTTP/2 client built on vask (prior knowledge, cleartext).

    python h2_client.py http://127.0.0.1:8080/ /chunked /echo=hello

Every path is requested at once on one connection, each on its own stream;
``PATH=BODY`` sends a POST with that body.
"""

import socket
import sys
import urllib.parse

import vask


class Result:
    def __init__(self, stream_id):
        self.stream_id = stream_id
        self.status = None
        self.headers = []
        self.body = bytearray()
        self.trailers = []
        self.done = False
        self.reset = None

    def __repr__(self):
        return f"<stream {self.stream_id}: {self.status} {len(self.body)} bytes>"


class Client:
    """One HTTP/2 connection over a blocking socket."""

    def __init__(self, host, port, timeout=10.0):
        self.host, self.port = host, port
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.conn = vask.H2Connection(vask.CLIENT)
        self.conn.initiate_connection()

    def close(self):
        self.conn.close()
        try:
            self.sock.sendall(self.conn.data_to_send())
        except OSError:
            pass
        self.sock.close()

    def fetch(self, requests):
        """Sends every (method, target, body) at once; returns the Results in
        request order once all have ended."""
        authority = f"{self.host}:{self.port}".encode()
        results = {}
        order = []
        for method, target, body in requests:
            fields = [(b"host", authority)]
            if body is not None:
                fields.append((b"content-length", str(len(body)).encode()))
            stream = self.conn.send_request(method, target, b"2", fields)
            if body:
                stream.send_data(body)
            stream.end_message()
            results[stream.stream_id] = Result(stream.stream_id)
            order.append(stream.stream_id)
        while not all(r.done for r in results.values()):
            self.sock.sendall(self.conn.data_to_send())
            event = self.conn.next_event()
            if event is vask.NEED_DATA:
                self.sock.sendall(self.conn.data_to_send())
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("the server closed the connection")
                self.conn.receive_data(data)
                continue
            r = results.get(getattr(event, "stream_id", None))
            if r is None:
                continue
            if isinstance(event, vask.Response) and event.status_code >= 200:
                r.status, r.headers = event.status_code, event.headers
            elif isinstance(event, vask.Data):
                r.body += event.data
            elif isinstance(event, vask.EndOfMessage):
                r.trailers, r.done = event.trailers, True
            elif isinstance(event, vask.RstStream):
                r.reset, r.done = event.error_code, True
        self.sock.sendall(self.conn.data_to_send())
        return [results[sid] for sid in order]


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    url = urllib.parse.urlsplit(argv[1])
    requests = [(b"GET", (url.path or "/").encode(), None)]
    for arg in argv[2:]:
        path, sep, body = arg.partition("=")
        requests.append((b"POST", path.encode(), body.encode()) if sep else (b"GET", path.encode(), None))
    client = Client(url.hostname, url.port or 80)
    for (method, target, _), r in zip(requests, client.fetch(requests)):
        print(f"{method.decode()} {target.decode()} -> {r.status} {bytes(r.body)!r} trailers={r.trailers}")
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
