#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A TCP proxy on loopback that delays every byte by a fixed time in each direction.

It stands for a long link between sender and receiver: each piece read from one side is written
to the other side `delay` seconds later, in order, with no limit on the bytes in flight (a link
whose window is large enough). It listens on 127.0.0.1 only and connects to 127.0.0.1 only.

    delay_proxy.py TARGET_PORT [--delay-ms 25] [--port 0]

prints the port it listens on, then serves until interrupted.
"""

import argparse
import asyncio
import sys
import threading

LOOPBACK = "127.0.0.1"
PIECE = 256 * 1024


async def _pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(PIECE)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (OSError, asyncio.IncompleteReadError):
        sender.cancel()
    finally:
        if not sender.done():
            sender.cancel()


async def _serve_one(client_reader, client_writer, target_port, delay):
    try:
        up_reader, up_writer = await asyncio.open_connection(LOOPBACK, target_port)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(_pipe(client_reader, up_writer, delay),
                             _pipe(up_reader, client_writer, delay))
    except asyncio.CancelledError:
        pass  # the proxy is stopping
    finally:
        for w in (client_writer, up_writer):
            try:
                w.close()
            except OSError:
                pass


class DelayProxy:
    """The proxy on a thread of its own: `with DelayProxy(port, 0.025) as p: ... p.port`."""

    def __init__(self, target_port, delay, port=0):
        self.target_port = target_port
        self.delay = delay
        self.port = None
        self._requested_port = port
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        asyncio.set_event_loop(self._loop)

        async def start():
            server = await asyncio.start_server(
                lambda r, w: _serve_one(r, w, self.target_port, self.delay), LOOPBACK,
                self._requested_port)
            self.port = server.sockets[0].getsockname()[1]
            self._server = server
            self._ready.set()

        self._loop.run_until_complete(start())
        self._loop.run_forever()

    def __enter__(self):
        self._thread.start()
        self._ready.wait(10)
        if self.port is None:
            raise RuntimeError("delay proxy did not start")
        return self

    def __exit__(self, *exc):
        async def stop():
            self._server.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("target_port", type=int, help="port on 127.0.0.1 to forward to")
    parser.add_argument("--delay-ms", type=float, default=25.0, help="delay each way (25)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (any free one)")
    args = parser.parse_args()
    with DelayProxy(args.target_port, args.delay_ms / 1000.0, args.port) as proxy:
        print(proxy.port, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
