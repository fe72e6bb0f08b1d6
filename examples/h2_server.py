"""The HTTP/2 side of the example server: one connection, prior knowledge
or upgraded from an HTTP/1.1 request (h2c). Same routes as h1_server.py:

  GET|HEAD /          a short text body with content-length
  GET /chunked        a body in three pieces followed by an x-checksum trailer
  POST|PUT /echo      the request body sent back
  anything else       404

Many streams run at once; bodies larger than the peer's windows stay parked
in the engine and leave as its WINDOW_UPDATEs arrive.
"""

import asyncio
import hashlib

import vask

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HELLO = b"Hello from vask over HTTP/2\n"


async def sniff_preface(reader):
    """Reads until the bytes either are the HTTP/2 client preface or can no
    longer become it; returns (is_http2, bytes read)."""
    buf = b""
    while len(buf) < len(PREFACE) and PREFACE.startswith(buf):
        chunk = await reader.read(65536)
        if not chunk:
            break
        buf += chunk
    return buf.startswith(PREFACE), buf


class H2Exchange:
    """Serves one HTTP/2 connection until the peer closes it."""

    def __init__(self, reader, writer, initial=b"", upgrade=None):
        self.reader = reader
        self.writer = writer
        self.conn = vask.H2Connection(vask.SERVER)
        self.requests = {}
        self.bodies = {}
        if upgrade is not None:
            method, target, fields, settings = upgrade
            self.conn.initiate_upgrade_connection(method, target, fields, settings)
        if initial:
            self.conn.receive_data(initial)

    async def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.writer.write(out)
            await self.writer.drain()

    async def run(self):
        try:
            while True:
                event = self.conn.next_event()
                if event is vask.NEED_DATA:
                    await self.flush()
                    data = await self.reader.read(65536)
                    if not data:
                        return
                    self.conn.receive_data(data)
                    continue
                self.handle(event)
        except vask.RemoteProtocolError:
            await self.flush()  # the GOAWAY the engine queued
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.writer.close()

    def handle(self, event):
        if isinstance(event, vask.Request):
            self.requests[event.stream_id] = event
            self.bodies[event.stream_id] = bytearray()
            if event.end_stream:
                self.respond(event.stream_id)
        elif isinstance(event, vask.Data):
            if event.stream_id in self.bodies:
                self.bodies[event.stream_id] += event.data
        elif isinstance(event, vask.EndOfMessage):
            if event.stream_id in self.requests:
                self.respond(event.stream_id)
        elif isinstance(event, vask.RstStream):
            self.requests.pop(event.stream_id, None)
            self.bodies.pop(event.stream_id, None)

    def respond(self, stream_id):
        request = self.requests.pop(stream_id)
        body = bytes(self.bodies.pop(stream_id))
        stream = self.conn.stream(stream_id)
        if request.path == b"/" and request.method in (b"GET", b"HEAD"):
            stream.send_response(200, [(b"content-type", b"text/plain"),
                                       (b"content-length", str(len(HELLO)).encode())],
                                 end_stream=request.method == b"HEAD")
            if request.method == b"GET":
                stream.send_data(HELLO)
                stream.end_message()
        elif request.path == b"/chunked" and request.method == b"GET":
            stream.send_response(200, [(b"content-type", b"text/plain")])
            digest = hashlib.sha256()
            for piece in (b"one ", b"two ", b"three\n"):
                digest.update(piece)
                stream.send_data(piece)
            stream.end_message([(b"x-checksum", digest.hexdigest().encode())])
        elif request.path == b"/echo" and request.method in (b"POST", b"PUT"):
            stream.send_response(200, [(b"content-type", b"application/octet-stream"),
                                       (b"content-length", str(len(body)).encode())])
            stream.send_data(body)
            stream.end_message()
        else:
            text = b"not found\n"
            stream.send_response(404, [(b"content-type", b"text/plain"),
                                       (b"content-length", str(len(text)).encode())],
                                 end_stream=request.method == b"HEAD")
            if request.method != b"HEAD":
                stream.send_data(text)
                stream.end_message()


def upgrade_request(request):
    """(method, target, fields, settings) for initiate_upgrade_connection when
    an HTTP/1.1 request asks for h2c with an HTTP2-Settings field, else None."""
    settings = request.headers.get(b"HTTP2-Settings")
    if settings is None:
        return None
    hop = {b"connection", b"upgrade", b"http2-settings", b"keep-alive", b"proxy-connection",
           b"transfer-encoding", b"te"}
    fields = [(bytes(n).lower(), bytes(v)) for n, v in request.headers if bytes(n).lower() not in hop]
    return request.method, request.target, fields, bytes(settings)
