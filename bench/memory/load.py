#!/usr/bin/env python3
"""The loads of the memory benchmark: an upstream that answers with one of
two server-sent-event bodies as fast as its caller reads, and callers that
fetch many at once and check that every answer arrived whole.

  load.py serve PORT
  load.py fetch STREAMS URL

URL's query names the body: `?line=BYTES` is one line of BYTES bytes
("data: " and letters) without a newline; `?events=N` is N OpenAI
chat-completion chunks, then "data: [DONE]". Both are sent chunked, in
64 KiB pieces, then the upstream closes the connection.

`fetch` opens STREAMS connections at once, POSTs a streaming chat request
to URL on each, reads every answer to its end and prints one JSON line:
{"streams", "whole", "bytes_expected", "bytes_received", "faults"}, where
"whole" counts the answers that were 200 and byte for byte the body the
upstream sent.
"""
import asyncio
import json
import sys
import urllib.parse
import zlib

PIECE = 64 * 1024
WORDS = [b"The", b" quick", b" brown", b" fox", b" jumps", b" over", b" the", b" lazy",
         b" dog", b"."]


def line_body(size):
    prefix = b"data: "
    letters = b"abcdefghijklmnopqrstuvwxyz"
    n = size - len(prefix)
    return prefix + (letters * (n // len(letters) + 1))[:n]


def events_body(n):
    out = []
    for i in range(n):
        word = WORDS[i % len(WORDS)].decode()
        chunk = {"id": "chatcmpl-9x", "object": "chat.completion.chunk", "created": 1700000000,
                 "model": "gpt-4o-mini",
                 "choices": [{"index": 0, "delta": {"content": word}, "finish_reason": None}]}
        out.append(b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n")
    out.append(b"data: [DONE]\n\n")
    return b"".join(out)


_bodies = {}


def body_for(target):
    """The body (cached) that the query of `target` names."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    if "line" in query:
        key = ("line", int(query["line"][0]))
    elif "events" in query:
        key = ("events", int(query["events"][0]))
    else:
        raise ValueError("no line= or events= in " + target)
    if key not in _bodies:
        _bodies[key] = line_body(key[1]) if key[0] == "line" else events_body(key[1])
    return _bodies[key]


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1]
        length = 0
        for h in lines[1:]:
            name, _, value = h.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if length:
            await reader.readexactly(length)
        body = memoryview(body_for(target))
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     b"transfer-encoding: chunked\r\nconnection: close\r\n\r\n")
        for at in range(0, len(body), PIECE):
            piece = body[at:at + PIECE]
            writer.write(b"%x\r\n" % len(piece))
            writer.write(piece)
            writer.write(b"\r\n")
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


def serve(port):
    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=1024)
        async with server:
            await server.serve_forever()
    asyncio.run(main())


async def read_body(reader, head):
    """Reads the body that `head` announces; returns (bytes, crc32)."""
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for h in lines[1:]:
        name, _, value = h.partition(":")
        headers[name.strip().lower()] = value.strip()
    size = 0
    crc = 0
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            n = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if n == 0:
                await reader.readuntil(b"\r\n")
                return size, crc
            left = n
            while left:
                data = await reader.read(min(left, 1 << 20))
                if not data:
                    raise asyncio.IncompleteReadError(b"", left)
                size += len(data)
                crc = zlib.crc32(data, crc)
                left -= len(data)
            await reader.readexactly(2)
    left = int(headers["content-length"]) if "content-length" in headers else None
    while left is None or left > 0:
        data = await reader.read(1 << 20 if left is None else min(left, 1 << 20))
        if not data:
            if left is None:
                return size, crc
            raise asyncio.IncompleteReadError(b"", left)
        size += len(data)
        crc = zlib.crc32(data, crc)
        if left is not None:
            left -= len(data)
    return size, crc


async def fetch_one(url, expected_size, expected_crc):
    u = urllib.parse.urlsplit(url)
    target = u.path + ("?" + u.query if u.query else "")
    request = b'{"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]}'
    try:
        reader, writer = await asyncio.open_connection(u.hostname, u.port, limit=1 << 20)
    except OSError as e:
        return 0, "connect: %s" % e
    try:
        writer.write(b"POST %s HTTP/1.1\r\nhost: %s\r\ncontent-type: application/json\r\n"
                     b"content-length: %d\r\nconnection: close\r\n\r\n%s"
                     % (target.encode(), u.netloc.encode(), len(request), request))
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        status = head.split(b" ", 2)[1]
        size, crc = await read_body(reader, head)
        if status != b"200":
            return size, "status " + status.decode()
        if size != expected_size or crc != expected_crc:
            return size, "got %d of %d bytes%s" % (
                size, expected_size, "" if size != expected_size else ", different bytes")
        return size, None
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError) as e:
        return 0, "cut short: %r" % e
    finally:
        writer.close()


def fetch(streams, url):
    body = body_for(url)
    size, crc = len(body), zlib.crc32(body)

    async def main():
        return await asyncio.gather(*(fetch_one(url, size, crc) for _ in range(streams)))

    got = asyncio.run(main())
    faults = {}
    for _, fault in got:
        if fault:
            faults[fault] = faults.get(fault, 0) + 1
    print(json.dumps({"streams": streams, "whole": sum(1 for _, f in got if f is None),
                      "bytes_expected": size * streams,
                      "bytes_received": sum(n for n, _ in got), "faults": faults}))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    elif sys.argv[1] == "fetch":
        fetch(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)
