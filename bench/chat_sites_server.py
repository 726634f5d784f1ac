#!/usr/bin/python3
"""Rumble's and YouTube's chat on 127.0.0.1 for the chat memory benchmark, making up COUNT
messages on the fly so that a long run costs the server no memory either.

Usage: chat_sites_server.py rumble|youtube COUNT CHAT_FILE

Prints "port N" once listening, then serves until it is ended.
  rumble   GET /chat/api/chat/1/stream: the event stream, "init" first, then one message per
           "messages" event from a new user every second message. It stays at most 4,000
           messages ahead of the lines in CHAT_FILE (the capture drops a stream that gets more
           than 4 MiB ahead of its reader), and stays open once all are sent.
  youtube  GET /live_chat: a live_chat page with the client version and the first continuation;
           POST /youtubei/v1/live_chat/get_live_chat: the next 2,000 messages for continuation
           "cK", then empty answers that go on polling.
"""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SITE = sys.argv[1]
COUNT = int(sys.argv[2])
CHAT_FILE = sys.argv[3]
AHEAD = 4000
PIECE = 500
BATCH = 2000


class WrittenLines:
    """Counts the lines of the chat file as it grows, reading each byte once."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.lines = 0

    def count(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                while True:
                    data = f.read(1 << 20)
                    if not data:
                        break
                    self.lines += data.count(b"\n")
                    self.offset += len(data)
        except FileNotFoundError:
            pass
        return self.lines


def rumble_event(i, now):
    user = i // 2
    return (
        'data: {"type":"messages","data":{"users":[{"id":"u%d","username":"viewer%d",'
        '"color":"ff00ff","badges":["premium"]}],"messages":[{"id":"m%d","time":"%s",'
        '"user_id":"u%d","text":"hello there, this is message number %d"}]}}\n\n'
        % (user, user, i, now, user, i)
    )


def youtube_action(i, usec):
    return (
        '{"addChatItemAction":{"item":{"liveChatTextMessageRenderer":{"message":{"runs":'
        '[{"text":"hello there, this is message number %d"}]},"authorName":{"simpleText":'
        '"viewer%d"},"id":"msg%d","timestampUsec":"%d","authorExternalChannelId":"UC%d"}},'
        '"clientId":"c%d"}}' % (i, i // 2, i, usec, i // 2, i)
    )


def youtube_answer(k):
    first = k * BATCH
    last = min(COUNT, first + BATCH)
    usec = int(time.time() * 1e6)
    actions = ",".join(youtube_action(i, usec) for i in range(first, last))
    return (
        '{"continuationContents":{"liveChatContinuation":{"continuations":[{'
        '"timedContinuationData":{"continuation":"c%d","timeoutMs":1000}}],"actions":[%s]}}}'
        % (k + 1, actions)
    )


YOUTUBE_PAGE = (
    "<!DOCTYPE html><html><head><script>ytcfg.set({\"INNERTUBE_API_KEY\":\"k\","
    "\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"2.20240101.00.00\"});</script>"
    "<script>window[\"ytInitialData\"] = {\"contents\":{\"liveChatRenderer\":{"
    "\"continuations\":[{\"timedContinuationData\":{\"continuation\":\"c0\","
    "\"timeoutMs\":1000}}],\"actions\":[]}}};</script></head></html>"
)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body, content_type):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if SITE == "rumble" and self.path.startswith("/chat/api/chat/1/stream"):
            self.rumble_stream()
        elif SITE == "youtube" and self.path.startswith("/live_chat"):
            self.answer(YOUTUBE_PAGE, "text/html")
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        if SITE != "youtube" or not self.path.startswith("/youtubei/v1/live_chat/get_live_chat"):
            self.send_error(404)
            return
        k = int(body.get("continuation", "c0")[1:])
        self.answer(youtube_answer(k), "application/json")

    def rumble_stream(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b': welcome\n\ndata: {"type":"init","data":{"messages":[],"users":[]}}\n\n')
        written = WrittenLines(CHAT_FILE)
        sent = 0
        while sent < COUNT:
            # The file holds a header and a "connected" line before the messages.
            while sent - max(written.count() - 2, 0) > AHEAD:
                time.sleep(0.002)
            now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            n = min(PIECE, COUNT - sent)
            self.wfile.write("".join(rumble_event(i, now) for i in range(sent, sent + n)).encode())
            sent += n
        self.wfile.flush()
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
