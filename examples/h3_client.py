"""An HTTP/3 client on vask.QuicEndpoint (asyncio): fetches each URL over one
connection, all at once, and prints the responses. The server's certificate
is pinned (vask does not check certificate chains).

    python3 examples/h3_client.py --cert cert.pem https://127.0.0.1:4433/ https://127.0.0.1:4433/size/10
    python3 examples/h3_client.py --cert cert.pem -X POST -d hello https://127.0.0.1:4433/echo
"""

import argparse
import asyncio
import urllib.parse

import vask


async def fetch(host, port, certificate, requests, server_name=None):
    """requests: (method, path, body or None). Returns one (status, headers,
    body) per request, in order."""
    async with await vask.QuicEndpoint.create() as endpoint:
        conn = await endpoint.connect(host, port, server_certificate=certificate, server_name=server_name)
        streams = {}
        for method, path, body in requests:
            stream = conn.h3.send_request(method, path, b"", [(b"host", host.encode()), (b"user-agent", b"vask")])
            if body:
                stream.send_data(body)
            stream.end_message()
            streams[stream.stream_id] = [None, [], bytearray()]
        waiting = set(streams)
        async for event in conn:
            if isinstance(event, vask.Response) and event.status_code >= 200:
                streams[event.stream_id][:2] = [event.status_code, list(event.headers)]
            elif isinstance(event, vask.Data):
                streams[event.stream_id][2].extend(event.data)
            elif isinstance(event, (vask.EndOfMessage, vask.RstStream)):
                waiting.discard(event.stream_id)
                if not waiting:
                    break
        conn.close()
        return [(status, headers, bytes(body)) for status, headers, body in streams.values()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url", nargs="+")
    parser.add_argument("--cert", required=True, help="the server's certificate (PEM or DER), pinned")
    parser.add_argument("-X", "--method", default=None)
    parser.add_argument("-d", "--data", default=None)
    args = parser.parse_args()
    urls = [urllib.parse.urlsplit(u) for u in args.url]
    host, port = urls[0].hostname, urls[0].port or 443
    method = (args.method or ("POST" if args.data is not None else "GET")).encode()
    body = args.data.encode() if args.data is not None else None
    requests = [(method, (u.path or "/").encode() + (b"?" + u.query.encode() if u.query else b""), body)
                for u in urls]
    responses = asyncio.run(fetch(host, port, vask.load_certificate(args.cert), requests))
    for (m, path, _), (status, headers, data) in zip(requests, responses):
        print(f"{m.decode()} {path.decode()} -> {status}")
        for name, value in headers:
            print(f"  {name.decode()}: {value.decode()}")
        text = data.decode("utf-8", "replace") if len(data) < 4096 else f"({len(data)} bytes)"
        print(text if text.endswith("\n") or not text else text + "\n", end="")


if __name__ == "__main__":
    main()
