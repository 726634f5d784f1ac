#!/usr/bin/python3
"""A scripted WebSocket server on 127.0.0.1 for the chat tests (Debian's python3-websockets).

Usage: ws_script_server.py SCRIPT.json SIGNAL_DIR [--cert FILE --key FILE]

The script is a JSON object {"connections": [[step, ...], ...]}: the n-th connection runs the
n-th list (the last list again for later ones). Steps:
  {"op": "expect", "count": N}          wait for N text frames from the client
  {"op": "expect_text", "text": T}      wait until a text frame equal to T arrives
  {"op": "send", "frames": [T, ...]}    send text frames
  {"op": "send_lines", "path": P, "per_frame": N, "sep": "\\r\\n"}
                                        send the file's lines, N per frame, joined by sep
  {"op": "send_big", "size": N}         send one text frame of N bytes
  {"op": "send_fragments", "first": T, "empty": N}
                                        send one text message as fragments: T, then N empty
                                        continuation frames, then an empty final one
  {"op": "send_empty", "count": N, "kind": K}
                                        send N empty whole text frames ("text", the default)
                                        or N pings ("ping", each with 4 random bytes, as the
                                        library makes them), as fast as they go
  {"op": "send_many", "count": N, "text": T}
  {"op": "send_many", "count": N, "binary": T}
                                        send N text frames T, or N binary frames of T's bytes,
                                        as fast as they go
  {"op": "ping", "data": T}             send a ping frame
  {"op": "ping", "data": T, "await_pong": true}
                                        send a ping frame and wait for the client's pong: the
                                        client has read every frame sent before it
  {"op": "pong", "data": T}             send an unsolicited pong frame
  {"op": "binary", "data": T}           send a binary frame
  {"op": "close", "code": C, "reason": R}  close with that code and reason
  {"op": "silent"}                      send nothing more and wait for the client to go
  {"op": "drop"}                        drop the TCP connection without a close frame
  {"op": "join_echo"}                   send the JOIN echo for the NICK and JOIN received
  {"op": "wait_signal", "name": N}      wait until the file N exists in the signal folder
After the last step the server keeps reading until the client goes.

Standard output, one record per line, flushed: "port N" first, then
  open K PATH HEADERS_JSON      a connection (K counts from 0) and its request headers
  recv K TEXT_JSON              a text frame from the client
  pong K DATA_JSON              the pong to an "await_pong" ping
  closed K CODE REASON_JSON     the connection ended
"""

import asyncio
import json
import os
import ssl
import sys

import websockets


def record(*parts):
    print(*parts, flush=True)


async def run(script, signal_dir, ssl_context):
    connections = script["connections"]
    counter = {"n": 0}

    async def handler(ws, path=None):
        index = counter["n"]
        counter["n"] += 1
        steps = connections[min(index, len(connections) - 1)]
        headers = [[k, v] for k, v in ws.request_headers.raw_items()]
        record("open", index, ws.path, json.dumps(headers))
        inbox = asyncio.Queue()
        seen = []

        async def reader():
            try:
                async for message in ws:
                    if isinstance(message, str):
                        record("recv", index, json.dumps(message))
                        seen.append(message)
                        await inbox.put(message)
            except websockets.ConnectionClosed:
                pass

        reading = asyncio.ensure_future(reader())
        try:
            for step in steps:
                op = step["op"]
                if op == "expect":
                    for _ in range(step.get("count", 1)):
                        await inbox.get()
                elif op == "expect_text":
                    while (await inbox.get()) != step["text"]:
                        pass
                elif op == "send":
                    for frame in step["frames"]:
                        await ws.send(frame)
                elif op == "send_lines":
                    # Read as it is sent: a big file starts at once and never sits whole in memory.
                    per = step.get("per_frame", 10)
                    sep = step.get("sep", "\r\n")
                    batch = []
                    with open(step["path"], encoding="utf-8") as f:
                        for line in f:
                            if not line.strip():
                                continue
                            batch.append(line.rstrip("\r\n"))
                            if len(batch) == per:
                                await ws.send(sep.join(batch) + sep)
                                batch = []
                    if batch:
                        await ws.send(sep.join(batch) + sep)
                elif op == "send_big":
                    await ws.send("x" * step["size"])
                elif op == "send_fragments":
                    await ws.send([step.get("first", "")] + [""] * step["empty"])
                elif op == "send_empty":
                    ping = step.get("kind", "text") == "ping"
                    for _ in range(step["count"]):
                        await (ws.ping() if ping else ws.send(""))
                elif op == "send_many":
                    frame = step["text"] if "text" in step else step["binary"].encode()
                    for _ in range(step["count"]):
                        await ws.send(frame)
                elif op == "ping":
                    waiter = await ws.ping(step.get("data", ""))
                    if step.get("await_pong"):
                        await waiter
                        record("pong", index, json.dumps(step.get("data", "")))
                elif op == "pong":
                    await ws.pong(step.get("data", ""))
                elif op == "binary":
                    await ws.send(step.get("data", "").encode())
                elif op == "close":
                    await ws.close(step.get("code", 1000), step.get("reason", ""))
                elif op == "silent":
                    await ws.wait_closed()
                elif op == "join_echo":
                    nick = [m[5:] for m in seen if m.startswith("NICK ")][-1]
                    channel = [m[5:] for m in seen if m.startswith("JOIN #")][-1]
                    await ws.send(f":{nick}!{nick}@{nick}.tmi.twitch.tv JOIN {channel}\r\n")
                elif op == "wait_signal":
                    path = os.path.join(signal_dir, step["name"])
                    while not os.path.exists(path):
                        await asyncio.sleep(0.01)
                elif op == "drop":
                    ws.transport.abort()
                    break
            await reading
        except websockets.ConnectionClosed:
            pass
        finally:
            reading.cancel()
            record("closed", index, ws.close_code, json.dumps(ws.close_reason or ""))

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ssl_context, max_size=None,
                                ping_interval=None, close_timeout=2) as server:
        port = server.sockets[0].getsockname()[1]
        record("port", port)
        await asyncio.Future()


def main():
    args = sys.argv[1:]
    with open(args[0], encoding="utf-8") as f:
        script = json.load(f)
    ssl_context = None
    if "--cert" in args:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])
    try:
        asyncio.run(run(script, args[1], ssl_context))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
