"""Every code block of README.md works as written: the Python blocks run,
with `sock` an in-memory socket whose far end is a vask server, and the
shell blocks name scripts and make targets that exist."""

import pathlib
import re
import shlex

import pytest
import vask

ROOT = pathlib.Path(__file__).resolve().parents[2]
BODY = b"hello"


def blocks(language):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    for m in re.finditer(r"^```(\w+)\n(.*?)^```$", text, re.M | re.S):
        if m[1] == language:
            yield pytest.param(m[2], id=f"line {text.count(chr(10), 0, m.start()) + 1}")


class MemorySocket:
    """A connected socket whose far end is a vask server in this process. It
    answers every request with 200 and BODY, over HTTP/1.1 or HTTP/2 as the
    client's first bytes choose."""

    def __init__(self):
        self.server = None
        self.inbox = b""  # sent by the server, not yet received
        self.idle_reads = 0

    def sendall(self, data):
        if self.server is None:
            h2 = bytes(data).startswith(b"PRI * HTTP/2.0")
            self.server = (vask.H2Connection if h2 else vask.H1Connection)(vask.SERVER)
        self.server.receive_data(bytes(data))
        while (event := self.server.next_event()) is not vask.NEED_DATA:
            if isinstance(event, vask.EndOfMessage) or (isinstance(event, vask.Request) and event.end_stream
                                                        and isinstance(self.server, vask.H1Connection)):
                self.answer(event.stream_id)
        self.inbox += self.server.data_to_send()

    def answer(self, stream_id):
        target = self.server if isinstance(self.server, vask.H1Connection) else self.server.stream(stream_id)
        target.send_response(200, [(b"content-length", str(len(BODY)).encode())])
        target.send_data(BODY)
        target.end_message()

    def recv(self, size):
        if not self.inbox:
            # A block that keeps reading after the answer never ends.
            self.idle_reads += 1
            assert self.idle_reads < 3, "read again after the server had nothing more to send"
        out, self.inbox = self.inbox[:size], self.inbox[size:]
        return out


@pytest.mark.parametrize("code", blocks("python"))
def test_python_block_runs(code):
    sock = MemorySocket()
    namespace = {"vask": vask, "sock": sock}
    exec(compile(code, "README.md", "exec"), namespace)
    if sock.server is not None:
        assert namespace["body"] == BODY


def make_targets():
    text = (ROOT / "Makefile").read_text(encoding="utf-8")
    return set(re.findall(r"^([a-z][\w-]*):", text, re.M))


@pytest.mark.parametrize("code", blocks("sh"))
def test_shell_block_names_what_exists(code):
    targets = make_targets()
    for line in code.splitlines():
        words = shlex.split(line, comments=True)
        for i, word in enumerate(words):
            for path in re.findall(r"(?:^|\()((?:scripts|examples|tests)/[\w./-]+)", word):
                assert (ROOT / path).exists(), path
            if word == "make":
                for target in words[i + 1:]:
                    if "=" not in target:
                        assert target in targets, target
