"""A TCP proxy on 127.0.0.1 that holds every chunk for a fixed delay.

Each direction of each connection has its own queue of (due time, bytes);
a writer sends the chunks in order once they are due, so the link gets the
delay both ways without being slowed per byte. The kernel completes the
client's TCP handshake with the proxy at once, so the proxy adds the
handshake's own time the way a link with that delay would: it connects to
the target three delays after it accepted (when the client's SYN, the
server's SYN-ACK and the client's ACK would have crossed), and forwards
nothing from the client before then. A client that speaks first thus sees
its first answer four delays after its connect, as it would over the link.

Run it as a process:

    python3 -m vxbench.delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS

It prints "ready" once it listens and runs until SIGTERM.
"""
import asyncio
import signal
import socket
import sys
import time


async def _pump(reader, writer_ready, delay, not_before=0.0):
    """Copies `reader` to the writer that `writer_ready` (a future) gives,
    each chunk `delay` seconds after it was read and not before
    `not_before` (monotonic time). A writer of None drops what is read."""
    queue = asyncio.Queue()

    async def send():
        writer = await writer_ready
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if writer:
                writer.write(data)
                await writer.drain()
        if writer:
            try:
                writer.write_eof()
            except OSError:
                pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(256 * 1024)
            queue.put_nowait((max(time.monotonic() + delay, not_before), data or None))
            if not data:
                break
    except OSError:
        queue.put_nowait((0, None))
    try:
        await sender
    except OSError:
        pass


def _ready(value):
    future = asyncio.get_running_loop().create_future()
    future.set_result(value)
    return future


async def _serve(listen_port, target_port, delay):
    async def handle(client_reader, client_writer):
        try:
            client_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            opened = time.monotonic() + 3 * delay
            upstream = asyncio.get_running_loop().create_future()
            up = asyncio.ensure_future(_pump(client_reader, upstream, delay, opened))
            await asyncio.sleep(max(0.0, opened - time.monotonic()))
            try:
                server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
            except OSError:
                upstream.set_result(None)
                client_writer.close()
                await asyncio.gather(up, return_exceptions=True)
                return
            server_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            upstream.set_result(server_writer)
            await asyncio.gather(up, _pump(server_reader, _ready(client_writer), delay), return_exceptions=True)
            for w in (client_writer, server_writer):
                w.close()
        except asyncio.CancelledError:
            client_writer.close()   # the proxy is stopping

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    print("ready", flush=True)
    await stop.wait()
    server.close()


def main():
    listen_port, target_port, delay_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    asyncio.run(_serve(listen_port, target_port, delay_ms / 1000.0))


if __name__ == "__main__":
    main()
