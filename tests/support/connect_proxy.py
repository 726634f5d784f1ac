#!/usr/bin/python3
"""An HTTP CONNECT proxy on 127.0.0.1 for the chat socket tests: it tunnels to a loopback address
on one of the allowed ports and refuses every other CONNECT with 403, as a proxy that only lets
TLS ports through does. Usage: connect_proxy.py PORT[,PORT...]. Prints "port N" first, then
"connect TARGET VERDICT" for each request (VERDICT: tunnel, refused, failed, bad)."""

import asyncio
import ipaddress
import socket
import sys

from raw_proxy import record, relay

MAX_HEAD = 16384


async def answer(writer, status):
    writer.write(f"HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    writer.close()


def split_target(target):
    """("host", port) from "host:port" or "[v6]:port"; None when it doesn't read."""
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit() or not host:
        return None
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


async def loopback_addresses(host, port):
    """The addresses of `host` in the resolver's order when every one is a loopback address, else
    an empty list. "localhost" often has ::1 first, and a test server may listen on 127.0.0.1
    only, so each is tried in turn, as a client does."""
    loop = asyncio.get_running_loop()
    try:
        infos = await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except OSError:
        return []
    addresses = [info[4][0] for info in infos]
    if not all(ipaddress.ip_address(a).is_loopback for a in addresses):
        return []
    return addresses


async def open_first(addresses, port):
    """A connection to the first of `addresses` that answers on `port`."""
    for address in addresses:
        try:
            return await asyncio.open_connection(address, port)
        except OSError:
            continue
    raise OSError("no loopback address answered")


async def main():
    allowed = {int(p) for p in sys.argv[1].split(",") if p}

    async def handle(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        words = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        target = split_target(words[1]) if len(words) == 3 and words[0] == "CONNECT" else None
        if target is None:
            record("connect", words[1] if len(words) > 1 else "-", "bad")
            await answer(writer, "400 Bad Request")
            return
        host, port = target
        if port not in allowed:
            record("connect", words[1], "refused")
            await answer(writer, "403 Forbidden")
            return
        addresses = await loopback_addresses(host, port)
        try:
            if not addresses:
                raise OSError("not a loopback host")
            up_reader, up_writer = await open_first(addresses, port)
        except OSError:
            record("connect", words[1], "failed")
            await answer(writer, "502 Bad Gateway")
            return
        record("connect", words[1], "tunnel")
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(relay(reader, up_writer), relay(up_reader, writer))

    server = await asyncio.start_server(handle, "127.0.0.1", 0, limit=MAX_HEAD)
    record("port", server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
