#!/usr/bin/python3
"""Writes the seed folders of the chat and cut fuzz targets (tests/fuzz/seeds/<target>/) from the
project's test data and the shared corpus of real captures. Small on purpose: of many inputs of
one shape only the first is kept, and a large capture is cut down to a few of its items.

Usage: chat_seeds.py [CORPUS_DIR [OUT_DIR]]; CORPUS_DIR defaults to ../shared/corpus beside the
repository, OUT_DIR to tests/fuzz/seeds. Re-running it gives the same files."""

import json
import os
import re
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEST_DATA = os.path.join(ROOT, "tests", "data")
TARGETS = ["chat_line", "chat_proxy", "chat_trim", "emotes", "irc", "kick", "pending_cuts",
           "rumble_chat", "youtube_chat"]
# Seeds larger than this are left out: they slow every fuzzing run and add little.
MAX_SEED_BYTES = 16 * 1024


class Folder:
    def __init__(self, out, name):
        self.path = os.path.join(out, name)
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)

    def write(self, name, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(self.path, name), "wb") as f:
            f.write(data)

    def copy(self, source, name=None):
        with open(source, "rb") as f:
            self.write(name or os.path.basename(source), f.read())


def listing(folder, suffix):
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if n.endswith(suffix)]


def irc_shape(line):
    """What tells IRC lines apart for the parser: the command, the tag keys and the parameter
    count; two lines of one shape differ only in their values."""
    tags, rest = "", line
    if line.startswith("@"):
        tags, _, rest = line.partition(" ")
    keys = tuple(sorted(t.partition("=")[0] for t in tags[1:].split(";") if t))
    words = rest.split(" :", 1)[0].split()
    if words and words[0].startswith(":"):
        words = words[1:]
    command = words[0] if words else ""
    return command, keys, len(words), " :" in rest, "\\" in tags


def irc(corpus, out):
    folder = Folder(out, "irc")
    seen = set()
    lines = []
    for path in listing(os.path.join(corpus, "twitch-irc"), ".txt"):
        with open(path, "rb") as f:
            for raw in f:
                line = raw.rstrip(b"\r\n").decode("utf-8", "replace")
                if not line or line.startswith("#"):
                    continue
                shape = irc_shape(line)
                if shape in seen:
                    continue
                seen.add(shape)
                lines.append(line)
    for n, line in enumerate(lines):
        folder.write(f"{n:03d}", line + "\r\n")
    # A frame holds several lines: CR LF between them, a bare LF, and none at the end.
    folder.write("frame-crlf", "\r\n".join(lines[:3]) + "\r\n")
    folder.write("frame-lf", "\n".join(lines[3:6]))


def kick(corpus, out):
    folder = Folder(out, "kick")
    for path in listing(os.path.join(corpus, "kick-chat", "kicklib-webhooks"), ".json"):
        with open(path, encoding="utf-8") as f:
            # The bodies carry // comments after their values.
            data = json.loads(re.sub(r"//[^\n\"]*$", "", f.read(), flags=re.M))
        name = os.path.basename(path)
        for i, inner in enumerate([data, json.dumps(data)]):
            pub = {"push": {"channel": "chatrooms.1.v2",
                            "pub": {"data": {"event": "App\\Events\\ChatMessageEvent",
                                             "data": inner}}}}
            folder.write(f"{name}.{i}", json.dumps(pub) + "\n")
    # The server's other lines, as the connection tests send them; several lines to a frame.
    folder.write("replies",
                 '{"id":1,"connect":{"client":"c","expires":true,"ttl":121}}\n'
                 '{"id":2,"subscribe":{}}\n'
                 '{"id":3,"refresh":{"expires":true,"ttl":200}}\n{}\n')
    folder.write("errors", '{"id":2,"error":{"code":103,"message":"permission denied"}}\n'
                           '{"disconnect":{"code":3501,"reason":"bad request"}}\n')


def chat_line(out):
    folder = Folder(out, "chat_line")
    for path in listing(os.path.join(TEST_DATA, "chat", "fuzz-seeds"), ".jsonl"):
        folder.copy(path)


def chat_trim(out):
    """Chat files around the trim's window (video 10 s to 60 s; video time 0 is
    2025-12-13T08:00:00Z and video 50 s is 80 s later): lines before, in and after it, of every
    type, in and out of order."""
    folder = Folder(out, "chat_trim")
    folder.copy(os.path.join(TEST_DATA, "chat", "fuzz-seeds", "file-mixed.jsonl"))

    def at(seconds):
        minutes, secs = divmod(seconds, 60)
        minutes = int(minutes)
        return f"2025-12-13T08:{minutes:02d}:{secs:06.3f}Z"

    header = ('{"type":"header","format":"kavre.chat","version":1,"platform":"twitch",'
              '"channel":"ann","channel_id":"7","recording_id":"r1",'
              '"created_at":"2025-12-13T08:00:00Z"}')

    def msg(n, seconds):
        return ('{"type":"msg","id":"m%d","ts":"%s","recv":"%s","user":{"id":"42","login":"ann",'
                '"name":"Ann","color":null},"text":"hi %d"}' % (n, at(seconds), at(seconds), n))

    lines = [header, '{"type":"connected","recv":"%s"}' % at(1)]
    lines += [msg(n, s) for n, s in enumerate([5, 12, 30, 59.5, 79.9, 95, 120, 200])]
    lines.append('{"type":"disconnected","recv":"%s","reason":"stopped"}' % at(130))
    folder.write("window", "\n".join(lines) + "\n")
    folder.write("unordered", "\n".join([header, msg(1, 90), msg(2, 20), msg(3, 5), "not json",
                                         msg(4, 40)]) + "\n")


def chat_proxy(out):
    """Proxy variable values and proxy answer heads, the forms the tests take."""
    folder = Folder(out, "chat_proxy")
    values = {
        "full": "http://user:pw@proxy.example:3128/ignored",
        "no-port": "proxy.example",
        "v6": "http://[::1]:8080",
        "plus-port": "proxy:+8080",
        "other-scheme": "https://proxy:443",
    }
    heads = {
        "ok-1.1": "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n",
        "ok-1.0": "HTTP/1.0 200 OK\r\n\r\n",
        "refused": "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
        "bytes-after": "HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01",
    }
    for name, text in {**values, **heads}.items():
        folder.write(name, text)


def emotes(corpus, out):
    """The first byte picks the catalogue: '7' 7TV, 'b' BetterTTV, anything else FrankerFaceZ."""
    folder = Folder(out, "emotes")
    for path in listing(os.path.join(TEST_DATA, "chat", "emotes", "fuzz-seeds"), ""):
        if os.path.getsize(path) <= MAX_SEED_BYTES:
            folder.copy(path)
    # The real 7TV channel answer with one emote of each kind of flags it has.
    with open(os.path.join(corpus, "emotes", "chatterino-seventv-user-twitch-nymn.json"),
              encoding="utf-8") as f:
        answer = json.load(f)
    kept, kinds = [], set()
    for emote in answer["emote_set"]["emotes"]:
        kind = (emote.get("flags"), emote["data"].get("flags"), emote["data"].get("animated"))
        if kind not in kinds:
            kinds.add(kind)
            kept.append(emote)
    answer["emote_set"]["emotes"] = kept
    folder.write("7tv-channel-nymn-cut", "7" + json.dumps(answer, ensure_ascii=False))


def pending_cuts(corpus, out):
    """The waiting-cuts list in both element forms, and yt-dlp's answers for past videos."""
    folder = Folder(out, "pending_cuts")
    folder.write("objects", json.dumps([{
        "id": "a", "url": "https://www.youtube.com/watch?v=abc", "platform": "youtube",
        "channel_display": "Streamer", "title": "Night run", "start": 10.0, "end": 20.0,
        "created_at": "2023-11-14T22:13:20Z", "last_try": None}], indent=2))
    folder.write("arrays", '[["b","u","youtube","C","T",3,4,"2023-11-14T22:13:20Z",'
                           '"2023-11-15T00:00:00Z"],\n ["c","u","youtube","C","T",5,6,'
                           '"2023-11-14T23:13:20+01:00"]]')
    for path in listing(os.path.join(corpus, "ytdlp-json"), ".json"):
        if os.path.getsize(path) <= MAX_SEED_BYTES:
            folder.copy(path)
    folder.copy(os.path.join(TEST_DATA, "platforms", "ytdlp-live.json"))


def rumble_chat(out):
    folder = Folder(out, "rumble_chat")
    folder.copy(os.path.join(TEST_DATA, "chat", "rumble", "stream.txt"))


def youtube_chat(out):
    folder = Folder(out, "youtube_chat")
    answers = listing(os.path.join(TEST_DATA, "chat", "youtube"), ".json")
    for path in answers:
        if os.path.getsize(path) <= MAX_SEED_BYTES:
            folder.copy(path)
    # A live_chat page: the client version and the first data the page carries.
    with open(os.path.join(TEST_DATA, "chat", "youtube", "pytchat-chat.json"),
              encoding="utf-8") as f:
        data = f.read()
    folder.write("live-chat-page.html",
                 '<html><script>ytcfg.set({"INNERTUBE_CONTEXT_CLIENT_VERSION":"2.20240101.01.00"'
                 '});</script><script>window["ytInitialData"] = ' + data.strip() +
                 ';</script></html>')


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(ROOT), "shared",
                                                                  "corpus")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "tests", "fuzz", "seeds")
    irc(corpus, out)
    kick(corpus, out)
    chat_line(out)
    chat_trim(out)
    chat_proxy(out)
    emotes(corpus, out)
    pending_cuts(corpus, out)
    rumble_chat(out)
    youtube_chat(out)
    for name in TARGETS:
        files = os.listdir(os.path.join(out, name))
        size = sum(os.path.getsize(os.path.join(out, name, n)) for n in files)
        print(f"{name}: {len(files)} files, {size} bytes")


if __name__ == "__main__":
    main()
