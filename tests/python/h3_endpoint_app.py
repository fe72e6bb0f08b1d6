"""A small HTTP/3 application over vask.QuicEndpoint for the endpoint and
interop tests: a server handler with a few routes and a client fetch.

Routes: GET /size/N answers N bytes of payload(N); POST /echo answers the
request body; anything else 404.
"""

import asyncio
import functools
import hashlib
import random

import vask


@functools.lru_cache(maxsize=8)
def payload(size: int) -> bytes:
    """Deterministic bytes that show any loss, duplication or reordering."""
    return random.Random(size).randbytes(size)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def respond(conn, request, body: bytes) -> None:
    stream = conn.h3.stream(request.stream_id)
    target = request.target
    if target.startswith(b"/size/") and target[6:].isdigit():
        data = payload(int(target[6:]))
    elif target == b"/echo":
        data = body
    else:
        stream.send_response(404, [(b"content-length", b"0")], end_stream=True)
        return
    stream.send_response(200, [(b"content-type", b"application/octet-stream"),
                               (b"content-length", str(len(data)).encode())])
    stream.send_data(data)
    stream.end_message()


async def serve(conn) -> None:
    """The connection handler: answers every request on the connection."""
    requests = {}
    async for event in conn:
        kind = type(event)
        if kind is vask.Request:
            if event.end_stream or event.method in (b"GET", b"HEAD"):
                # Answered at once: nothing more to wait for (a request that
                # ends on its head gets no EndOfMessage).
                respond(conn, event, b"")
            else:
                requests[event.stream_id] = (event, bytearray())
        elif kind is vask.Data and event.stream_id in requests:
            requests[event.stream_id][1].extend(event.data)
        elif kind is vask.EndOfMessage and event.stream_id in requests:
            request, body = requests.pop(event.stream_id)
            respond(conn, request, bytes(body))
        elif kind is vask.RstStream:
            requests.pop(event.stream_id, None)


async def fetch(conn, paths, method=b"GET", body=None, authority=b"localhost"):
    """Sends one request per path at once and reads the responses: a list of
    (status, body) in the order of `paths`."""
    streams = []
    for path in paths:
        stream = conn.h3.send_request(method, path, b"", [(b"host", authority)])
        if body is not None:
            stream.send_data(body)
        stream.end_message()
        streams.append(stream.stream_id)
    status = {}
    bodies = {sid: bytearray() for sid in streams}
    done = set()
    while len(done) < len(streams):
        event = await conn.next_event()
        if event is vask.CONNECTION_CLOSED:
            raise ConnectionError(f"connection closed after {len(done)} of {len(streams)} responses")
        kind = type(event)
        if kind is vask.Response and event.status_code >= 200:
            status[event.stream_id] = event.status_code
        elif kind is vask.Data and event.stream_id in bodies:
            bodies[event.stream_id].extend(event.data)
        elif kind is vask.EndOfMessage and event.stream_id in bodies:
            done.add(event.stream_id)
        elif kind is vask.RstStream and event.stream_id in bodies:
            raise ConnectionError(f"stream {event.stream_id} reset with 0x{event.error_code:x}")
    return [(status.get(sid), bytes(bodies[sid])) for sid in streams]


def run(coro, timeout: float = 30):
    """Runs a test coroutine to its end, bounded in time."""
    return asyncio.run(asyncio.wait_for(coro, timeout))
