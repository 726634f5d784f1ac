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

While it waits it writes "stub: waiting" to standard error every 0.2 s.

Given streamlink's own command line (options, "--", the address and the quality), it plays the
scenario named by the address's last path piece ("https://stub.test/ads" plays "ads"), writing
to the --output file (its "{{" and "}}" read back as "{" and "}") or, with --stdout, to standard
output, and logging to standard error beside the wrapper's events (so their order holds):

  record     three segments with dates, then waits for Ctrl+C (code 130)
  ads        an announced ad break of 30 s, two ad segments between regular ones, then waits
  errors     two error lines (one with a signed address) and exits 1
  complains  three segments and an error line, then waits for Ctrl+C
  early      exits 1 at once without any line
  stubborn   one segment, then ignores Ctrl+C for good
  args       writes its arguments, one a line, to the output and exits 0"""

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


def cli_main(argv):
    split = argv.index("--")
    options, (address, quality) = argv[:split], argv[split + 1:]
    # Log lines share standard error with the wrapper's events, so their order is kept.
    log = sys.stderr
    if "--stdout" in options:
        out = sys.stdout
    else:
        name = options[options.index("--output") + 1]
        out = open(name.replace("{{", "{").replace("}}", "}"), "w")
    scenario = address.rstrip("/").rsplit("/", 1)[-1]

    def say(line):
        log.write(line + "\n")
        log.flush()

    from streamlink.stream.hls.hls import HLSSegment, M3U8
    from streamlink.plugins.twitch import TwitchHLSStreamWorker, TwitchHLSStreamWriter

    start = datetime(2025, 3, 4, 5, 6, 7, tzinfo=timezone.utc)
    worker = TwitchHLSStreamWorker(TwitchHLSStreamWriter(out))

    def segments(first, count, ad_from=None):
        worker.process_segments(*both(M3U8([
            HLSSegment(n, 2.0, start + timedelta(seconds=2 * n),
                       ad=ad_from is not None and n >= ad_from)
            for n in range(first, first + count)])))

    def wait_for_stop():
        try:
            wait_lines()
        except KeyboardInterrupt:
            out.flush()
            return 130

    if scenario == "args":
        out.write("\n".join(argv) + "\n")
        return 0
    if scenario == "early":
        return 1
    opened = quality.split(",")[0] or "best"
    say(f"[cli][info] Found matching plugin stub for URL {address}")
    say(f"[cli][info] Opening stream: {opened} (hls)")
    if scenario == "record":
        segments(1, 3)
        return wait_for_stop()
    if scenario == "ads":
        segments(1, 2)
        say("[plugins.twitch][info] Detected advertisement break of 30 seconds")
        segments(3, 2, ad_from=3)
        segments(5, 1)
        return wait_for_stop()
    if scenario == "errors":
        segments(1, 1)
        say("[cli][error] Try 1/1: Could not open https://cdn.test/v.m3u8?sig=SECRET")
        say("error: Could not open stream HLSStream(https://cdn.test/v.m3u8?sig=SECRET)")
        return 1
    if scenario == "complains":
        segments(1, 3)
        say("[stream.hls][error] Failed to fetch segment 4: https://cdn.test/4.ts?sig=SECRET")
        return wait_for_stop()
    if scenario == "stubborn":
        segments(1, 1)
        while True:
            try:
                wait_lines()
            except KeyboardInterrupt:
                say("stub: ignoring Ctrl+C")
    raise SystemExit(f"unknown scenario {scenario}")


def main():
    if "--" in sys.argv:
        return cli_main(sys.argv[1:])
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
