"""Twitch's worker and writer as the wrapper meets them: the worker hides advertisement
lengths from the base class, the writer filters advertisements out."""

from streamlink.stream.hls.hls import HLSStreamWorker, HLSStreamWriter, M3U8


class TwitchHLSStreamWorker(HLSStreamWorker):
    def process_segments(self, playlist, segments):
        segments = [s.with_duration(0.0) if s.ad else s for s in segments]
        return super().process_segments(M3U8(segments), segments)


class TwitchHLSStreamWriter(HLSStreamWriter):
    def should_filter_segment(self, segment):
        return segment.ad
