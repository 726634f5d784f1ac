#!/usr/bin/python3
"""A proxy for the chat tests that answers CONNECT by a mode, for the answers a real proxy won't
give. Usage: raw_proxy.py MODE TARGET_PORT. Modes: long_head, max_head, bytes_after_head, silent,
refuse. Prints "port N", then "request REQUEST_JSON" for each CONNECT head received."""

import asyncio
import json
import sys


def record(*parts):
    print(*parts, flush=True)


def padded_head(total):
    start = b"HTTP/1.1 200 Connection established\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"a" * (total - len(start) - len(end)) + end


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    mode, target_port = sys.argv[1], int(sys.argv[2])

    async def handle(reader, writer):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            byte = await reader.read(1)
            if not byte:
                writer.close()
                return
            head += byte
        record("request", json.dumps(head.decode("latin-1")))
        if mode == "silent":
            await reader.read()
            writer.close()
            return
        if mode == "refuse":
            writer.write(b"HTTP/1.1 403 Filtered\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        if mode == "long_head":
            writer.write(padded_head(8194))
            await writer.drain()
            await reader.read()
            writer.close()
            return
        if mode == "bytes_after_head":
            writer.write(b"HTTP/1.1 200 OK\r\n\r\nJUNK/1.1 999 Not A Server\r\n\r\n")
            await writer.drain()
            await reader.read()
            writer.close()
            return
        # max_head: the longest head accepted, then a plain tunnel.
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port)
        writer.write(padded_head(8193))
        await writer.drain()
        await asyncio.gather(relay(reader, up_writer), relay(up_reader, writer))

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    record("port", server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
