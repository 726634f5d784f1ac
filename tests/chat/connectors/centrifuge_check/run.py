#!/usr/bin/python3
"""Runs check.mjs against the scripted Kick chat server (tests/support/ws_script_server.py) with
the frames of the Kick connection tests: connect reply, subscribe reply, an empty-object ping and
two publications (event data as JSON text and as an object). The client sends connect and
subscribe batched in one frame, one command per line. Not run by CI: needs `npm install centrifuge@5 ws@8` in NODE_DIR.
Usage: run.py NODE_DIR"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "..", "support", "ws_script_server.py")


def pub(event, data):
    return json.dumps({"push": {"channel": "chatrooms.9.v2",
                                "pub": {"data": {"event": event, "data": data}}}})


def main():
    node_dir = sys.argv[1]
    script = {"connections": [[
        {"op": "expect"},
        {"op": "send", "frames": [json.dumps({"id": 1, "connect": {"client": "c1", "version": "5",
                                                                   "ping": 25, "pong": True}})]},
        {"op": "send", "frames": [json.dumps({"id": 2, "subscribe": {}}), "{}",
                                  pub("App\\Events\\ChatMessageEvent", json.dumps({"content": "hi"})) + "\n" +
                                  pub("ChatMessageEvent", {"content": "two"})]},
        {"op": "silent"}]]}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        server = subprocess.Popen(["/usr/bin/python3", SERVER, path, tmp], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        shutil_copy = os.path.join(node_dir, "check.mjs")
        with open(os.path.join(HERE, "check.mjs")) as src, open(shutil_copy, "w") as dst:
            dst.write(src.read())
        code = subprocess.call(["node", shutil_copy, f"ws://127.0.0.1:{port}/connection/websocket", "2"],
                               cwd=node_dir)
        server.terminate()
        for line in server.stdout:
            print("server:", line.rstrip())
        sys.exit(code)


if __name__ == "__main__":
    main()
