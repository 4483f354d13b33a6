#!/usr/bin/env python3
"""Soak load: keeps STREAMS paced server-sent-event streams open at once
through the proxy for SECONDS, each stream replaced by a new one when it
ends, and watches the proxy process meanwhile.

  soak.py PID URL SECONDS STREAMS EVENTS INTERVAL_MS SAMPLE_S

PID is the proxy's process, URL the paced stream through it (paced.py's
server behind a route). Each stream asks for EVENTS events, one every
INTERVAL_MS, its start spread over the interval. Prints the resident memory
of PID every SAMPLE_S seconds, then: streams completed (every event and the
end arrived), cut short, and failed to start; the longest gap between two
events of one stream as the caller saw it; and the proxy's open descriptors
before and after (after: once its connections have closed, 30 s at most).
"""
import asyncio
import os
import re
import socket
import sys
import time
import urllib.parse

EVENT = re.compile(rb'data: \{"t":(\d+),"i":(\d+)\}\n\n')


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Tally:
    def __init__(self):
        self.completed = 0
        self.cut_short = 0
        self.failed = 0
        self.events = 0
        self.max_gap_ms = 0.0
        self.open = 0


async def one_stream(url, events, interval_ms, offset_ms, tally):
    u = urllib.parse.urlsplit(url)
    try:
        reader, writer = await asyncio.open_connection(u.hostname, u.port)
    except OSError:
        tally.failed += 1
        return
    tally.open += 1
    try:
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        path = "%s?n=%d&ms=%s&offset=%.3f" % (u.path, events, interval_ms, offset_ms)
        writer.write(b"GET %s HTTP/1.1\r\nhost: %s\r\nconnection: close\r\n\r\n"
                     % (path.encode(), u.netloc.encode()))
        await writer.drain()
        got = 0
        last = None
        pending = b""
        ended = False
        while True:
            data = await reader.read(65536)
            if not data:
                break
            now = time.monotonic()
            pending += data
            cut = 0
            for m in EVENT.finditer(pending):
                got += 1
                if last is not None:
                    tally.max_gap_ms = max(tally.max_gap_ms, (now - last) * 1000.0)
                last = now
                cut = m.end()
            pending = pending[cut:]
            if pending.endswith(b"0\r\n\r\n"):
                ended = True
        tally.events += got
        if got == events and ended:
            tally.completed += 1
        else:
            tally.cut_short += 1
        writer.close()
    except (OSError, asyncio.IncompleteReadError):
        tally.cut_short += 1
    finally:
        tally.open -= 1


async def soak(pid, url, seconds, streams, events, interval_ms, sample_s):
    tally = Tally()
    fds_before = fds(pid)
    start = time.monotonic()
    deadline = start + seconds
    step = float(interval_ms) / streams

    async def lane(i):
        # One of STREAMS lanes: a stream after another until the deadline.
        first = True
        while time.monotonic() < deadline:
            await one_stream(url, events, interval_ms, i * step if first else 0.0, tally)
            first = False

    async def sampler():
        print("t_s rss_mib open_streams completed", flush=True)
        while True:
            t = time.monotonic() - start
            print("%.0f %.1f %d %d" % (t, rss_mib(pid), tally.open, tally.completed), flush=True)
            if t > seconds and tally.open == 0:
                return
            await asyncio.sleep(sample_s)

    sample = asyncio.ensure_future(sampler())
    await asyncio.gather(*(lane(i) for i in range(streams)))
    sample.cancel()
    print("%.0f %.1f %d %d" % (time.monotonic() - start, rss_mib(pid), tally.open,
                               tally.completed), flush=True)

    # The proxy's connections close once it has seen the callers go.
    settle = time.monotonic() + 30
    while fds(pid) > fds_before and time.monotonic() < settle:
        await asyncio.sleep(0.1)
    print("streams: %d completed, %d cut short, %d failed to start; %d events"
          % (tally.completed, tally.cut_short, tally.failed, tally.events))
    print("max gap between two events of a stream: %.1f ms (paced every %s ms)"
          % (tally.max_gap_ms, interval_ms))
    print("proxy descriptors: %d before, %d after" % (fds_before, fds(pid)))
    print("proxy resident memory after: %.1f MiB" % rss_mib(pid))


if __name__ == "__main__":
    if len(sys.argv) != 8:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    asyncio.run(soak(int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4]),
                     int(sys.argv[5]), sys.argv[6], float(sys.argv[7])))
