#!/usr/bin/python3
"""A delaying relay in front of an FTP server, for a wide-area row on loopback
(this kernel has no netem): every byte in either direction arrives DELAY
milliseconds after it was sent, on the control connection and on each
passive data connection, which the relay opens a port of its own for when it
sees the server's PASV (227) or EPSV (229) reply and names in the reply it
passes on. Bandwidth is not limited; only latency is added (pieces keep
flowing while earlier ones are on their way, as on a real link).

    relay.py --listen-port-file F --server-port P [--delay-ms 25]
"""
import argparse
import asyncio
import os
import re
import time

PASV = re.compile(rb"^227 .*?\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)")
EPSV = re.compile(rb"^229 .*?\(\|\|\|(\d+)\|\)")


async def delayed_pipe(reader, writer, delay, rewrite=None):
    """Copies reader to writer, each piece delayed; rewrite (lines only) may
    change a control reply before it goes on."""
    queue = asyncio.Queue()

    async def feed():
        buffer = b""
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if rewrite is None:
                await queue.put((time.monotonic() + delay, data))
                continue
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                line = await rewrite(line + b"\n")
                await queue.put((time.monotonic() + delay, line))
        if buffer:
            await queue.put((time.monotonic() + delay, buffer))
        await queue.put((time.monotonic() + delay, None))

    async def drain():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            writer.close()

    try:
        await asyncio.gather(feed(), drain())
    except (ConnectionError, OSError):
        writer.close()


async def join(client_reader, client_writer, host, port, delay, rewrite=None):
    try:
        server_reader, server_writer = await asyncio.open_connection(host, port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(
        delayed_pipe(client_reader, server_writer, delay),
        delayed_pipe(server_reader, client_writer, delay, rewrite),
        return_exceptions=True)
    for w in (server_writer, client_writer):
        w.close()


async def data_listener(host, port, delay):
    """A one-shot listener that forwards its first connection to host:port."""
    done = asyncio.Event()

    async def accept(reader, writer):
        server.close()
        await join(reader, writer, host, port, delay)
        done.set()

    server = await asyncio.start_server(accept, "127.0.0.1", 0)
    # Closed unused after a while, so a refused transfer leaves nothing open.
    asyncio.get_running_loop().call_later(60, server.close)
    return server.sockets[0].getsockname()[1]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server-host", default="127.0.0.1")
    parser.add_argument("--server-port", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=25.0)
    parser.add_argument("--listen-port-file", required=True)
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0

    async def control(reader, writer):
        async def rewrite(line):
            m = PASV.match(line)
            if m:
                host = ".".join(x.decode() for x in m.groups()[:4])
                port = int(m.group(5)) * 256 + int(m.group(6))
                mine = await data_listener(host, port, delay)
                return b"227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n" % (mine // 256, mine % 256)
            m = EPSV.match(line)
            if m:
                mine = await data_listener(args.server_host, int(m.group(1)), delay)
                return b"229 Entering Extended Passive Mode (|||%d|)\r\n" % mine
            return line

        await join(reader, writer, args.server_host, args.server_port, delay, rewrite)

    server = await asyncio.start_server(control, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    tmp = args.listen_port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.listen_port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
