"""The two vask programs of bench_h3's download: a QuicEndpoint server that
answers GET /N with N zero bytes, and a client that fetches one such body.
They stand where gtlsserver and gtlsclient stand for ngtcp2, so they import
what they use and nothing of the measuring harness.

    h3_peer.py --serve CERT KEY          prints its port, serves until SIGTERM
    h3_peer.py --fetch PORT CERT SIZE    exits 0 once SIZE bytes arrived
"""

import asyncio
import sys

import vask

CHUNK = 1 << 20


async def serve_bytes(conn):
    """Answers GET /N with N zero bytes, handed to the engine 1 MiB at a time."""
    async for event in conn:
        if isinstance(event, vask.Request):
            size = int(event.target[1:])
            stream = conn.h3.stream(event.stream_id)
            stream.send_response(200, [(b"content-length", str(size).encode())])
            block = bytes(CHUNK)
            for offset in range(0, size, CHUNK):
                stream.send_data(block[:min(CHUNK, size - offset)])
            stream.end_message()


async def run_server(cert, key):
    endpoint = await vask.QuicEndpoint.create(("127.0.0.1", 0), credentials=vask.load_credentials(cert, key),
                                              handler=serve_bytes)
    print(endpoint.local_address[1], flush=True)
    await endpoint.wait_closed()


async def run_client(port, cert, size):
    async with await vask.QuicEndpoint.create(("127.0.0.1", 0)) as endpoint:
        conn = await endpoint.connect("127.0.0.1", port, server_certificate=vask.load_certificate(cert),
                                      server_name="localhost")
        conn.h3.send_request(b"GET", f"/{size}".encode(), b"", [(b"host", b"localhost")]).end_message()
        got = 0
        async for event in conn:
            if type(event) is vask.Data:
                got += len(event.data)
            elif type(event) is vask.EndOfMessage:
                break
        conn.close()
    if got != size:
        raise SystemExit(f"vask client received {got} of {size} bytes")


def main():
    if sys.argv[1] == "--serve":
        asyncio.run(run_server(*sys.argv[2:4]))
    elif sys.argv[1] == "--fetch":
        port, cert, size = sys.argv[2:5]
        asyncio.run(run_client(int(port), cert, int(size)))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
