"""An HTTP/3 server on vask.QuicEndpoint (asyncio). Routes:

  GET|HEAD /       a short text
  GET /size/N      N bytes of text
  POST|PUT /echo   the request body sent back
  anything else    404

    python3 examples/h3_server.py --cert cert.pem --key key.pem --port 4433
"""

import argparse
import asyncio

import vask

HELLO = b"Hello from vask over HTTP/3\n"


def respond(conn, request, body):
    stream = conn.h3.stream(request.stream_id)
    path, method = request.target, request.method
    status = 200
    if path == b"/" and method in (b"GET", b"HEAD"):
        data = HELLO
    elif path.startswith(b"/size/") and path[6:].isdigit() and method == b"GET":
        n = int(path[6:])
        data = (b"vask " * (n // 5 + 1))[:n]
    elif path == b"/echo" and method in (b"POST", b"PUT"):
        data = body
    else:
        status, data = 404, b"not found\n"
    stream.send_response(status, [(b"content-type", b"text/plain"), (b"content-length", str(len(data)).encode())],
                         end_stream=method == b"HEAD")
    if method != b"HEAD":
        stream.send_data(data)
        stream.end_message()


async def serve(conn):
    """Runs for each new connection: reads its events and answers requests."""
    bodies = {}
    async for event in conn:
        if isinstance(event, vask.Request):
            if event.end_stream or event.method in (b"GET", b"HEAD"):
                respond(conn, event, b"")  # nothing more to wait for: no EndOfMessage follows an ended request
            else:
                bodies[event.stream_id] = (event, bytearray())
        elif isinstance(event, vask.Data) and event.stream_id in bodies:
            bodies[event.stream_id][1].extend(event.data)
        elif isinstance(event, vask.EndOfMessage) and event.stream_id in bodies:
            request, body = bodies.pop(event.stream_id)
            respond(conn, request, bytes(body))


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4433)
    parser.add_argument("--cert", default="cert.pem")
    parser.add_argument("--key", default="key.pem")
    parser.add_argument("--retry", action="store_true", help="validate client addresses with Retry first")
    args = parser.parse_args()
    credentials = vask.load_credentials(args.cert, args.key)
    endpoint = await vask.QuicEndpoint.create((args.host, args.port), credentials=credentials, handler=serve,
                                              retry=args.retry)
    host, port = endpoint.local_address[:2]
    print(f"listening on {host}:{port}", flush=True)
    await endpoint.wait_closed()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
