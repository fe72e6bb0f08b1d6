"""A small blocking HTTP/1.1 client built on vask.

    python h1_client.py http://127.0.0.1:8080/ /chunked /echo=hello

Every path is fetched over one keep-alive connection; ``PATH=BODY`` sends a
POST with that body.
"""

import socket
import sys
import urllib.parse

import vask


class Result:
    def __init__(self, response, body, trailers):
        self.status = response.status_code
        self.reason = response.reason
        self.headers = response.headers.to_list()
        self.body = body
        self.trailers = trailers

    def __repr__(self):
        return f"<{self.status} {self.reason.decode()} {len(self.body)} bytes>"


class Client:
    """One keep-alive connection; reconnects when the server closes."""

    def __init__(self, host, port, timeout=10.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.sock = None
        self.conn = None

    def _connect(self):
        self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        self.conn = vask.H1Connection(vask.CLIENT)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def request(self, method, target, body=None, headers=()):
        if self.sock is None:
            self._connect()
        conn = self.conn
        fields = [(b"Host", f"{self.host}:{self.port}".encode())] + list(headers)
        if body is not None:
            fields.append((b"Content-Length", str(len(body)).encode()))
        conn.send_request(method, target, b"1.1", fields)
        if body:
            conn.send_data(body)
        conn.end_message()
        self.sock.sendall(conn.data_to_send())
        response, data, trailers = None, bytearray(), []
        while True:
            event = conn.next_event()
            if event is vask.NEED_DATA:
                conn.receive_data(self.sock.recv(65536))
            elif isinstance(event, vask.Response):
                if event.status_code >= 200:
                    response = event
            elif isinstance(event, vask.Data):
                data += event.data
            elif isinstance(event, vask.EndOfMessage):
                trailers = event.trailers
                break
            elif event is vask.CONNECTION_CLOSED:
                raise ConnectionError("server closed the connection mid-response")
        if conn.should_close():
            self.close()
        else:
            conn.start_next_cycle()
        return Result(response, bytes(data), trailers)


def main(argv):
    if not argv:
        print(__doc__)
        return 2
    url = urllib.parse.urlsplit(argv[0])
    client = Client(url.hostname, url.port or 80)
    targets = [url.path or "/"] + argv[1:]
    for target in targets:
        path, _, body = target.partition("=")
        if body:
            result = client.request(b"POST", path.encode(), body.encode())
        else:
            result = client.request(b"GET", path.encode())
        print(f"{path}: {result.status} {result.reason.decode()}")
        for name, value in result.headers:
            print(f"  {name.decode()}: {value.decode()}")
        print("  " + result.body.decode(errors="replace").rstrip("\n"))
        for name, value in result.trailers:
            print(f"  trailer {name.decode()}: {value.decode()}")
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
