#!/usr/bin/python3
"""The Twitch chat pipeline in Python, for a side-by-side figure: frames split at CR LF, each line
tokenized (tags unescaped and sorted, prefix, command, parameters), PRIVMSG / USERNOTICE /
CLEARCHAT / CLEARMSG turned into chat-line objects and written with json.dumps.

Usage: chat_twitch_bench.py CORPUS LINES LINES_PER_FRAME. Prints the seconds the pipeline took
(building the frames is not timed)."""

import json
import sys
import time
from datetime import datetime, timezone

ESCAPES = {":": ";", "s": " ", "\\": "\\", "r": "\r", "n": "\n"}


def unescape(raw):
    if "\\" not in raw:
        return raw
    out = []
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == "\\":
            if i + 1 < len(raw):
                out.append(ESCAPES.get(raw[i + 1], raw[i + 1]))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_line(line):
    tags = {}
    rest = line
    if rest.startswith("@"):
        space = rest.find(" ")
        if space < 0:
            return None
        for piece in rest[1:space].split(";"):
            key, eq, value = piece.partition("=")
            tags[key] = unescape(value) if eq else ""
        rest = rest[space + 1:].lstrip()
    prefix = None
    if rest.startswith(":"):
        space = rest.find(" ")
        if space < 0:
            prefix, rest = rest[1:], ""
        else:
            prefix, rest = rest[1:space], rest[space + 1:].lstrip()
    command, _, rest = rest.partition(" ")
    params = []
    while rest:
        if rest.startswith(":"):
            params.append(rest[1:])
            break
        param, space, rest = rest.partition(" ")
        params.append(param)
        if not space:
            break
        rest = rest.lstrip()
    return dict(sorted(tags.items())), prefix, command, params


def u64(text):
    if text is None:
        return None
    t = text[1:] if text.startswith("+") else text
    return int(t) if t.isdigit() and t.isascii() else None


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def user(tags, prefix):
    login = tags.get("login") or (prefix.split("!")[0] if prefix and "." not in prefix.split("!")[0] else "")
    badges = []
    for item in (tags.get("badges") or "").split(","):
        s, slash, v = item.partition("/")
        if slash:
            badges.append({"set": s, "version": v})
    out = {"id": tags.get("user-id") or None, "login": login,
           "name": tags.get("display-name") or login, "color": tags.get("color") or None}
    if badges:
        out["badges"] = badges
    for item in (tags.get("badge-info") or "").split(","):
        s, slash, v = item.partition("/")
        if slash and s in ("subscriber", "founder"):
            months = u64(v)
            if months is not None:
                out["sub_months"] = months
            break
    return out


def emotes(value, text):
    found = []
    if not value:
        return found
    n = len(text)
    for piece in value.split("/"):
        eid, colon, ranges = piece.partition(":")
        if not piece or not colon:
            continue
        for r in ranges.split(","):
            a, dash, b = r.partition("-")
            a, b = u64(a) if dash else None, u64(b) if dash else None
            if a is None or b is None or b < a or b >= n:
                continue
            found.append({"id": eid, "name": text[a:b + 1], "start": a, "end": b + 1})
    found.sort(key=lambda e: e["start"])
    return found


def convert(msg, recv):
    tags, prefix, command, params = msg
    ts = recv
    sent = tags.get("tmi-sent-ts")
    if sent and sent.lstrip("+-").isdigit():
        ts = datetime.fromtimestamp(int(sent) / 1000, timezone.utc)
    if command == "PRIVMSG":
        if not params:
            return None
        text = params[-1]
        action = text.startswith("\x01ACTION ")
        if action:
            text = text[8:].rstrip("\x01")
        line = {"type": "msg", "id": tags.get("id", ""), "ts": rfc3339(ts), "recv": rfc3339(recv),
                "user": user(tags, prefix), "text": text}
        found = emotes(tags.get("emotes"), text)
        if found:
            line["emotes"] = found
        bits = u64(tags.get("bits"))
        if bits is not None:
            line["bits"] = bits
        if tags.get("reply-parent-msg-id"):
            line["reply_to"] = {"msg_id": tags["reply-parent-msg-id"],
                                "user_login": tags.get("reply-parent-user-login", ""),
                                "text": tags.get("reply-parent-msg-body", "")}
        if action:
            line["action"] = True
        if tags.get("first-msg") == "1":
            line["first_msg"] = True
        return line
    if command == "USERNOTICE":
        text = params[1] if len(params) >= 2 else None
        line = {"type": "event", "id": tags.get("id", ""), "ts": rfc3339(ts), "recv": rfc3339(recv),
                "kind": tags.get("msg-id") or "unknown", "user": user(tags, prefix),
                "system_text": tags.get("system-msg", "")}
        if text is not None:
            line["text"] = text
        params_map = {k[10:]: v for k, v in tags.items() if k.startswith("msg-param-")}
        if params_map:
            line["params"] = params_map
        return line
    if command == "CLEARCHAT":
        target = params[1] if len(params) >= 2 else None
        duration = u64(tags.get("ban-duration"))
        line = {"type": "moderation", "ts": rfc3339(ts), "recv": rfc3339(recv),
                "action": "clear" if target is None else ("timeout" if duration is not None else "ban")}
        if target is not None:
            line["target_login"] = target
        if duration is not None:
            line["duration_secs"] = duration
        return line
    if command == "CLEARMSG":
        return {"type": "moderation", "ts": rfc3339(ts), "recv": rfc3339(recv), "action": "delete",
                "target_login": tags.get("login") or None, "target_msg_id": tags.get("target-msg-id") or None}
    return None


def main():
    path, total, per_frame = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with open(path, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    frames = []
    for start in range(0, total, per_frame):
        frames.append("".join(lines[i % len(lines)] + "\r\n"
                              for i in range(start, min(start + per_frame, total))))
    recv = datetime.fromtimestamp(1_700_000_000, timezone.utc)
    begin = time.perf_counter()
    written = 0
    for frame in frames:
        for piece in frame.split("\r\n"):
            piece = piece.rstrip("\r\n")
            if not piece:
                continue
            msg = parse_line(piece)
            if msg is None:
                continue
            line = convert(msg, recv)
            if line is not None:
                written += len(json.dumps(line, ensure_ascii=False, separators=(",", ":")))
    print(time.perf_counter() - begin)


if __name__ == "__main__":
    main()
