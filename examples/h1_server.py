"""A small asyncio HTTP/1.1 and HTTP/2 server built on vask.

One port serves HTTP/1.1, HTTP/2 with prior knowledge (told apart by the
client preface) and the h2c upgrade from an HTTP/1.1 request (see
h2_server.py for the HTTP/2 side). Routes:
  GET|HEAD /          a short text body with Content-Length
  GET /chunked        a chunked body followed by an X-Checksum trailer
  POST|PUT /echo      the request body sent back (honours Expect: 100-continue)
  anything else       404

Malformed requests get a 400 and the connection is closed. Run with
``--port 0`` to pick a free port; the first line printed is
``listening on HOST:PORT``.
"""

import argparse
import asyncio
import hashlib
import os
import sys

import vask
from h2_server import H2Exchange, sniff_preface, upgrade_request

HELLO = b"Hello from vask over HTTP/1.1\n"


def header(headers, name, default=None):
    """The first value of a field, case-insensitively, from a HeaderBlock."""
    return headers.get(name, default)


class Exchange:
    """One HTTP/1.1 connection: reads requests and writes responses."""

    def __init__(self, reader, writer, initial=b""):
        self.reader = reader
        self.writer = writer
        self.conn = vask.H1Connection(vask.SERVER)
        self.upgraded = None
        if initial:
            self.conn.receive_data(initial)

    async def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.writer.write(out)
            await self.writer.drain()

    async def next_event(self):
        while True:
            event = self.conn.next_event()
            if event is not vask.NEED_DATA:
                return event
            data = await self.reader.read(65536)
            self.conn.receive_data(data)  # b"" marks the end of input

    async def run(self):
        try:
            while True:
                if not await self.one_cycle():
                    return
                if self.upgraded is not None:
                    await self.upgraded.run()
                    return
                if self.conn.should_close():
                    return
                self.conn.start_next_cycle()
        except vask.RemoteProtocolError as exc:
            await self.bad_request(str(exc))
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.writer.close()

    async def one_cycle(self):
        event = await self.next_event()
        if event is vask.CONNECTION_CLOSED:
            return False
        request = event
        body = bytearray()
        if request.expect_continue:
            self.conn.send_informational(100)
            await self.flush()
        while not request.end_stream:
            event = await self.next_event()
            if isinstance(event, vask.Data):
                body += event.data
            elif isinstance(event, vask.EndOfMessage):
                break
        upgrade = upgrade_request(request) if self.conn.upgrade() == b"h2c" and not body else None
        if upgrade is not None:
            self.conn.send_response(101, [(b"Connection", b"Upgrade"), (b"Upgrade", b"h2c")])
            await self.flush()
            self.upgraded = H2Exchange(self.reader, self.writer, self.conn.trailing_data(), upgrade)
            return True
        await self.respond(request, bytes(body))
        return True

    async def respond(self, request, body):
        path = request.path
        if path == b"/" and request.method in (b"GET", b"HEAD"):
            self.conn.send_response(200, [(b"Content-Type", b"text/plain"),
                                          (b"Content-Length", str(len(HELLO)).encode())])
            if request.method == b"GET":
                self.conn.send_data(HELLO)
            self.conn.end_message()
        elif path == b"/chunked" and request.method == b"GET":
            self.conn.send_response(200, [(b"Content-Type", b"text/plain"),
                                          (b"Transfer-Encoding", b"chunked"),
                                          (b"Trailer", b"X-Checksum")])
            digest = hashlib.sha256()
            for piece in (b"one ", b"two ", b"three\n"):
                digest.update(piece)
                self.conn.send_data(piece)
                await self.flush()
            self.conn.end_message([(b"X-Checksum", digest.hexdigest().encode())])
        elif path == b"/echo" and request.method in (b"POST", b"PUT"):
            self.conn.send_response(200, [(b"Content-Type", b"application/octet-stream"),
                                          (b"Content-Length", str(len(body)).encode())])
            self.conn.send_data(body)
            self.conn.end_message()
        else:
            text = b"not found\n"
            self.conn.send_response(404, [(b"Content-Type", b"text/plain"),
                                          (b"Content-Length", str(len(text)).encode())])
            if request.method != b"HEAD":
                self.conn.send_data(text)
            self.conn.end_message()
        await self.flush()

    async def bad_request(self, reason):
        text = f"bad request: {reason}\n".encode()
        try:
            self.conn.send_response(400, [(b"Content-Type", b"text/plain"),
                                          (b"Content-Length", str(len(text)).encode()),
                                          (b"Connection", b"close")])
            self.conn.send_data(text)
            self.conn.end_message()
            await self.flush()
        except (vask.LocalProtocolError, ConnectionError):
            pass  # a response was already under way: just close


async def serve(host, port, ready=None):
    async def on_client(reader, writer):
        try:
            is_h2, initial = await sniff_preface(reader)
        except ConnectionError:
            writer.close()
            return
        if is_h2:
            await H2Exchange(reader, writer, initial).run()
        else:
            await Exchange(reader, writer, initial).run()

    server = await asyncio.start_server(on_client, host, port)
    bound = server.sockets[0].getsockname()
    print(f"listening on {bound[0]}:{bound[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args(argv)
    try:
        asyncio.run(serve(args.host, args.port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
