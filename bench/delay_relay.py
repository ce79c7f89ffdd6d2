#!/usr/bin/env python3
"""A TCP relay that delays every byte by half the round-trip time in each
direction, for benchmarks on a loopback that has no netem. Each direction of
a connection holds at most WINDOW bytes in transit, like a TCP window: one
connection then moves at most WINDOW per half round trip, as on a real link.

Usage: delay_relay.py LISTEN_PORT TARGET_PORT RTT_MS [WINDOW_BYTES]
"""
import asyncio
import sys
import time
from collections import deque

LISTEN, TARGET, RTT_MS = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
WINDOW = int(sys.argv[4]) if len(sys.argv) > 4 else 4 * 1024 * 1024
DELAY = RTT_MS / 2000.0
CHUNK = 256 * 1024


async def pipe(reader, writer):
    queue = deque()  # (due time, bytes); None ends the direction
    held = 0
    ready = asyncio.Event()
    room = asyncio.Event()
    room.set()

    async def receive():
        nonlocal held
        try:
            while True:
                await room.wait()
                data = await reader.read(CHUNK)
                queue.append((time.monotonic() + DELAY, data))
                ready.set()
                if not data:
                    return
                held += len(data)
                if held >= WINDOW:
                    room.clear()
        except (ConnectionError, OSError):
            queue.append((time.monotonic() + DELAY, b""))
            ready.set()

    async def send():
        nonlocal held
        try:
            while True:
                while not queue:
                    ready.clear()
                    await ready.wait()
                due, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
                held -= len(data)
                if held < WINDOW:
                    room.set()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(receive(), send())


async def handle(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", TARGET)
    except OSError:
        client_writer.close()
        return
    # Connecting costs one round trip, as on a real link.
    await asyncio.sleep(2 * DELAY)
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer))
    for w in (client_writer, server_writer):
        try:
            w.close()
        except OSError:
            pass


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN, backlog=512)
    async with server:
        await server.serve_forever()


asyncio.run(main())
