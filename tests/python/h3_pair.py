"""A vask HTTP/3 client and server in one process, datagrams passed between
them by hand, with a clock the test advances."""

import vask
from h3_credentials import server_credentials

CLIENT_ADDRESS = b"client:4433"
SERVER_ADDRESS = b"server:443"


class Pair:
    def __init__(self, client_kwargs=None, server_kwargs=None, now=1_000_000):
        creds = server_credentials()
        self.now = now
        self.server = vask.H3Connection(vask.SERVER, **{"credentials": creds, **(server_kwargs or {})})
        self.client = vask.H3Connection(
            vask.CLIENT, **{"server_certificate": creds["certificate"], "server_name": b"localhost",
                            **(client_kwargs or {})})

    def to_server(self, datagrams=None):
        datagrams = self.client.data_to_send() if datagrams is None else datagrams
        for d in datagrams:
            self.server.receive_datagram(d, self.now, CLIENT_ADDRESS)
        return len(datagrams)

    def to_client(self, datagrams=None):
        datagrams = self.server.data_to_send() if datagrams is None else datagrams
        for d in datagrams:
            self.client.receive_datagram(d, self.now, SERVER_ADDRESS)
        return len(datagrams)

    # Our default max_ack_delay: an ACK for a lone in-order packet waits up
    # to this long, on the receiver's ack timer.
    ACK_DELAY = 25_000

    def settle(self, rounds=50, step=1000):
        """Passes datagrams both ways until neither side has any left and
        no delayed ACK is pending (the clock jumps to an ack timer when
        quiet); returns how many datagrams moved."""
        total = 0
        for _ in range(rounds):
            moved = self.to_server() + self.to_client()
            self.now += step
            total += moved
            if moved == 0 and not self.fire_ack_timers():
                return total
        raise AssertionError("the connections never went quiet")

    def fire_ack_timers(self):
        """Runs the timers due within one ACK delay from now (the delayed
        ACKs, not the probe timeouts that come later); True when any ran."""
        due = [t for t in (self.client.next_timeout(), self.server.next_timeout())
               if t is not None and t <= self.now + self.ACK_DELAY]
        if not due:
            return False
        self.now = max(self.now, min(due))
        for conn in (self.client, self.server):
            t = conn.next_timeout()
            if t is not None and t <= self.now:
                conn.handle_timeout(self.now)
        return True

    def handshake(self):
        self.settle()
        return self

    @staticmethod
    def events(conn):
        out = []
        while True:
            ev = conn.next_event()
            if ev is vask.NEED_DATA or ev is vask.CONNECTION_CLOSED:
                return out, ev
            out.append(ev)

    def server_events(self):
        return self.events(self.server)[0]

    def client_events(self):
        return self.events(self.client)[0]

    def upload_of_tiny_frames(self, count=1100):
        """A client POST of `count` one-byte DATA frames: as many events at
        the server, enough to hit its limit of unread events."""
        stream = self.client.send_request(b"POST", b"/", b"", [(b"host", b"h")])
        for i in range(count):
            stream.send_data(bytes([i & 0xFF]))
        stream.end_message()
        return stream


def kinds(events):
    return [type(e).__name__ for e in events]
