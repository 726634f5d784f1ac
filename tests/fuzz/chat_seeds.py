#!/usr/bin/python3
"""Writes seed folders for the chat fuzz targets from the shared corpus: one file per line of
twitch-irc/*.txt for irc_fuzz, and each Kick webhook body wrapped as a publication (as an object
and as a JSON string) for kick_fuzz. Usage: chat_seeds.py CORPUS_DIR OUT_DIR; then run
`irc_fuzz OUT_DIR/irc` and `kick_fuzz OUT_DIR/kick`."""

import json
import os
import re
import sys


def main():
    corpus, out = sys.argv[1], sys.argv[2]
    irc = os.path.join(out, "irc")
    kick = os.path.join(out, "kick")
    os.makedirs(irc, exist_ok=True)
    os.makedirs(kick, exist_ok=True)
    n = 0
    folder = os.path.join(corpus, "twitch-irc")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".txt"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            for line in f:
                line = line.rstrip(b"\r\n")
                if line:
                    with open(os.path.join(irc, f"{n:05d}"), "wb") as seed:
                        seed.write(line + b"\r\n")
                    n += 1
    folder = os.path.join(corpus, "kick-chat", "kicklib-webhooks")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            # The bodies carry // comments after their values.
            data = json.loads(re.sub(r"//[^\n\"]*$", "", f.read(), flags=re.M))
        for i, inner in enumerate([data, json.dumps(data)]):
            pub = {"push": {"channel": "chatrooms.1.v2",
                            "pub": {"data": {"event": "App\\Events\\ChatMessageEvent", "data": inner}}}}
            with open(os.path.join(kick, f"{name}.{i}"), "w", encoding="utf-8") as seed:
                seed.write(json.dumps(pub) + "\n")


if __name__ == "__main__":
    main()
