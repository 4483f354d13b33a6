#!/usr/bin/env python3
"""Paced server-sent events: a server that sends one event every few
milliseconds, each stamped with its send time, and a client that measures
when each event arrives, directly or through a proxy.

  paced.py serve PORT
  paced.py measure EVENTS INTERVAL_MS ROUNDS NAME=URL...
  paced.py many STREAMS EVENTS INTERVAL_MS ROUNDS NAME=URL...

`measure` prints, per URL, the p50 and p99 of the per-event latency (arrival
minus send time) in microseconds, on one line: NAME p50 p99. URLs are
measured in turn, round after round, so that they share the machine's state.

`many` runs STREAMS streams at once per URL, each on its own connection,
their events spread evenly over the interval (out of phase), and prints
NAME p50 p99 max for every event of every stream.
"""
import asyncio
import re
import socket
import sys
import time
import urllib.parse

EVENT = re.compile(rb'data: \{"t":(\d+),"i":(\d+)\}\n\n')


def take_events(pending, now, latencies):
    """Records the latency of every whole event in `pending` (arrived at
    `now`) and returns the unfinished rest."""
    last = 0
    for m in EVENT.finditer(pending):
        latencies.append((now - int(m.group(1))) / 1000.0)
        last = m.end()
    return pending[last:]


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        target = head.split(b" ", 2)[1].decode()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        events = int(query.get("n", ["200"])[0])
        interval = float(query.get("ms", ["5"])[0]) / 1000.0
        offset = float(query.get("offset", ["0"])[0]) / 1000.0
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                     b"transfer-encoding: chunked\r\nconnection: close\r\n\r\n")
        await writer.drain()
        start = time.monotonic() + offset
        for i in range(events):
            await asyncio.sleep(max(0.0, start + i * interval - time.monotonic()))
            body = b'data: {"t":%d,"i":%d}\n\n' % (time.monotonic_ns(), i)
            writer.write(b"%x\r\n%s\r\n" % (len(body), body))
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def serve(port):
    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", port)
        async with server:
            await server.serve_forever()
    asyncio.run(main())


def fetch(url, events, interval_ms):
    u = urllib.parse.urlsplit(url)
    sock = socket.create_connection((u.hostname, u.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    path = "%s?n=%d&ms=%s" % (u.path, events, interval_ms)
    sock.sendall(b"GET %s HTTP/1.1\r\nhost: %s\r\nconnection: close\r\n\r\n"
                 % (path.encode(), u.netloc.encode()))
    latencies = []
    pending = b""
    while True:
        data = sock.recv(65536)
        now = time.monotonic_ns()
        if not data:
            break
        pending = take_events(pending + data, now, latencies)
    sock.close()
    return latencies


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def measure(events, interval_ms, rounds, targets):
    results = {name: [] for name, _ in targets}
    for _ in range(rounds):
        for name, url in targets:
            got = fetch(url, events, interval_ms)
            if len(got) != events:
                print("%s: got %d of %d events" % (name, len(got), events), file=sys.stderr)
                sys.exit(1)
            results[name] += got
    for name, _ in targets:
        print("%s %.1f %.1f" % (name, pct(results[name], 50), pct(results[name], 99)))


async def fetch_async(url, events, interval_ms, offset_ms):
    u = urllib.parse.urlsplit(url)
    reader, writer = await asyncio.open_connection(u.hostname, u.port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    path = "%s?n=%d&ms=%s&offset=%.3f" % (u.path, events, interval_ms, offset_ms)
    writer.write(b"GET %s HTTP/1.1\r\nhost: %s\r\nconnection: close\r\n\r\n"
                 % (path.encode(), u.netloc.encode()))
    await writer.drain()
    latencies = []
    pending = b""
    while True:
        data = await reader.read(65536)
        now = time.monotonic_ns()
        if not data:
            break
        pending = take_events(pending + data, now, latencies)
    writer.close()
    return latencies


def many(streams, events, interval_ms, rounds, targets):
    results = {name: [] for name, _ in targets}
    step = float(interval_ms) / streams

    async def one_round(url):
        got = await asyncio.gather(*(fetch_async(url, events, interval_ms, i * step)
                                     for i in range(streams)))
        return [x for g in got for x in g]

    for _ in range(rounds):
        for name, url in targets:
            got = asyncio.run(one_round(url))
            if len(got) != streams * events:
                print("%s: got %d of %d events" % (name, len(got), streams * events),
                      file=sys.stderr)
                sys.exit(1)
            results[name] += got
    for name, _ in targets:
        v = results[name]
        print("%s %.1f %.1f %.1f" % (name, pct(v, 50), pct(v, 99), max(v)))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    elif sys.argv[1] == "many":
        targets = [tuple(a.split("=", 1)) for a in sys.argv[6:]]
        many(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), targets)
    else:
        targets = [tuple(a.split("=", 1)) for a in sys.argv[5:]]
        measure(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), targets)
