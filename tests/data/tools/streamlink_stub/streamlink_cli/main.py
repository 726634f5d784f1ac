"""streamlink's command-line entry for the wrapper tests: main() plays the scenario named by
its first argument and returns the exit code.

  play OUT      segments 10 to 14 through the Twitch classes (an initialization map, a
                segment without a date, an advertisement, a segment that can't be reported,
                one without a length), then waits for Ctrl+C: "interrupted" goes to OUT and
                the code is 130
  prune OUT     playlists that list numbers 1 to 501, then writes 301 and 302 with their
                lengths zeroed; code 0
  stubborn OUT  one segment, then ignores Ctrl+C for good
  plain OUT     writes OUT without touching any HLS module; code 0
  exit CODE     returns CODE at once

While it waits it writes "stub: waiting" to standard error every 0.2 s."""

import sys
import time
from datetime import datetime, timedelta, timezone


def wait_lines():
    while True:
        sys.stderr.write("stub: waiting\n")
        sys.stderr.flush()
        time.sleep(0.2)


def play(out):
    from streamlink.stream.hls.hls import HLSSegment, M3U8
    from streamlink.plugins.twitch import TwitchHLSStreamWorker, TwitchHLSStreamWriter

    class BrokenSegment:
        date = None
        duration = 1.0
        ad = False

        @property
        def num(self):
            raise AttributeError("no number")

    start = datetime(2025, 3, 4, 5, 6, 7, 250000, tzinfo=timezone(timedelta(hours=2)))
    writer = TwitchHLSStreamWriter(out)
    worker = TwitchHLSStreamWorker(writer)
    worker.process_segments(*both(M3U8([
        HLSSegment(10, 2.0, start, map="init.mp4"),
        HLSSegment(11, 2.0, start + timedelta(seconds=2)),
    ])))
    worker.process_segments(*both(M3U8([
        HLSSegment(11, 2.0, start + timedelta(seconds=2)),
        HLSSegment(12, 1.5, None),
        HLSSegment(13, 2.0, start + timedelta(seconds=5.5), ad=True),
    ])))
    writer.write(BrokenSegment(), None, False)
    worker.process_segments(*both(M3U8([HLSSegment(14, 0.0, start + timedelta(seconds=7.5))])))
    try:
        wait_lines()
    except KeyboardInterrupt:
        out.write("interrupted\n")
        return 130


def both(playlist):
    return playlist, playlist.segments


def prune(out):
    from streamlink.stream.hls.hls import HLSSegment, HLSStreamWorker, HLSStreamWriter, M3U8

    writer = HLSStreamWriter(out)
    worker = HLSStreamWorker(writer)
    for first in range(1, 502, 50):
        numbers = range(first, min(first + 50, 502))
        # Listed only: nothing of these playlists is handed to the writer.
        worker.process_segments(M3U8([HLSSegment(n, 1 + n / 1000) for n in numbers]), [])
    writer.write(HLSSegment(301, 0.0), None, False)
    writer.write(HLSSegment(302, 0.0), None, False)
    return 0


def stubborn(out):
    from streamlink.stream.hls.hls import HLSSegment, HLSStreamWorker, HLSStreamWriter, M3U8

    worker = HLSStreamWorker(HLSStreamWriter(out))
    worker.process_segments(*both(M3U8([HLSSegment(1, 1.0)])))
    while True:
        try:
            wait_lines()
        except KeyboardInterrupt:
            sys.stderr.write("stub: ignoring Ctrl+C\n")
            sys.stderr.flush()


def main():
    scenario, value = sys.argv[1], sys.argv[2]
    if scenario == "exit":
        return int(value)
    with open(value, "w") as out:
        if scenario == "play":
            return play(out)
        if scenario == "prune":
            return prune(out)
        if scenario == "stubborn":
            return stubborn(out)
        if scenario == "plain":
            out.write("recorded\n")
            return 0
    raise SystemExit(f"unknown scenario {scenario}")
