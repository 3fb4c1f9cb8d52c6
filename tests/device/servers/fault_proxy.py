#!/usr/bin/env python3
"""Fault-injecting HTTP proxy in front of a web server (nginx) for the fleet runs.

Listens on --listen ADDR:PORT and passes each request to --upstream ADDR:PORT, one request
per connection. The first path segment chooses what happens on the way:

  /f/KIND,K,N/NAME    the request goes upstream as /NAME (its Range header kept); the first K
                      requests of this client to this path meet KIND, later ones pass whole:
    ok                passes (K, N unused)
    reset             the first N bytes of the answer (headers included), then a reset (RST)
    cut               the first N bytes of the answer, then a clean close: a truncated answer
    stall             the first N bytes, then nothing while the connection stays open, until
                      the client goes away
    slow              the whole answer at N bytes a second (every request: a slow link)
    busy              answered here with 503 and "Retry-After: N"; nothing goes upstream

Every request is appended to --log as one line: "CLIENT PATH INDEX RANGES TIME", INDEX
counting this client's requests to the path from 0, RANGES the Range headers joined with "|"
or "-", TIME the monotonic clock's seconds.
The proxy reads from upstream no faster than it forwards, with small socket buffers, so a
fault wastes little of what the server sent.
"""
import argparse
import asyncio
import socket
import struct
import sys
import time

ARGS = None
COUNTS = {}
LOG = None
CHUNK = 16384


def log(line):
    LOG.write(line + "\n")
    LOG.flush()


async def read_head(reader):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = await reader.read(4096)
        if not piece:
            return None
        data += piece
        if len(data) > 65536:
            return None
    return data


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def upstream_connection():
    host, port = ARGS.upstream.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (host, int(port)))
    return await asyncio.open_connection(sock=sock)


async def handle(reader, writer):
    client = writer.get_extra_info("peername")[0]
    up_writer = None
    try:
        head = await read_head(reader)
        if head is None:
            return
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = [l for l in lines[1:] if l]
        ranges = [l.split(":", 1)[1].strip() for l in headers if l.lower().startswith("range:")]
        parts = target.split("/", 3)
        if len(parts) < 4 or parts[1] != "f":
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        kind, k, n = parts[2].split(",")
        k, n = int(k), int(n)
        key = (client, target)
        index = COUNTS.get(key, 0)
        COUNTS[key] = index + 1
        log("%s %s %d %s %.3f" % (client, target, index, "|".join(ranges) if ranges else "-", time.monotonic()))
        faulty = kind == "slow" or index < k
        if faulty and kind == "busy":
            body = b"busy\n"
            writer.write(b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: %d\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (n, len(body), body))
            return
        up_reader, up_writer = await upstream_connection()
        kept = [h for h in headers if not h.lower().startswith(("connection:", "keep-alive:"))]
        request = "%s /%s HTTP/1.1\r\n%s\r\nConnection: close\r\n\r\n" % (method, parts[3], "\r\n".join(kept))
        up_writer.write(request.encode("latin-1"))
        await up_writer.drain()
        budget = n if faulty and kind in ("reset", "cut", "stall") else None
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        while True:
            want = CHUNK if budget is None else min(CHUNK, budget - sent)
            if want <= 0:
                break
            piece = await up_reader.read(want)
            if not piece:
                return
            writer.write(piece)
            await writer.drain()
            sent += len(piece)
            if faulty and kind == "slow":
                ahead = sent / n - (loop.time() - start)
                if ahead > 0:
                    await asyncio.sleep(ahead)
        # The budget is spent.
        up_writer.transport.abort()
        up_writer = None
        if kind == "reset":
            reset(writer)
        elif kind == "stall":
            while await reader.read(4096):
                pass
    except (ConnectionError, OSError, ValueError, asyncio.IncompleteReadError):
        pass
    finally:
        if up_writer is not None:
            up_writer.transport.abort()
        if not writer.transport.is_closing():
            try:
                await writer.drain()
            except (ConnectionError, OSError):
                pass
            writer.close()


async def main():
    host, port = ARGS.listen.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32768)
    sock.bind((host, int(port)))
    sock.listen(1024)
    server = await asyncio.start_server(handle, sock=sock, limit=65536)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--upstream", required=True)
    p.add_argument("--log", required=True)
    ARGS = p.parse_args()
    LOG = open(ARGS.log, "a")
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
