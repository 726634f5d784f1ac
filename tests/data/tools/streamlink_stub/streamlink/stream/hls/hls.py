"""Streamlink 6's HLS classes, reduced to what the wrapper hooks: segments carry their own
numbers, the worker hands new segments of a playlist to the writer, and the writer asks
should_filter_segment before it writes."""


class HLSSegment:
    def __init__(self, num, duration, date=None, uri="", map=None, ad=False):
        self.num = num
        self.duration = duration
        self.date = date
        self.uri = uri or f"seg{num}.ts"
        self.map = map
        self.ad = ad

    def with_duration(self, duration):
        return HLSSegment(self.num, duration, self.date, self.uri, self.map, self.ad)


class M3U8:
    def __init__(self, segments):
        self.segments = list(segments)


class HLSStreamWriter:
    def __init__(self, out):
        self.out = out

    def should_filter_segment(self, segment):
        return False

    def write(self, segment, result, *data):
        is_map = bool(data and data[0])
        if not is_map and self.should_filter_segment(segment):
            return
        name = getattr(segment, "num", "broken")
        self.out.write(f"{'map' if is_map else 'segment'} {name}\n")
        self.out.flush()


class HLSStreamWorker:
    def __init__(self, writer):
        self.writer = writer
        self.last = None

    def process_segments(self, playlist, segments):
        for segment in segments:
            if self.last is not None and segment.num <= self.last:
                continue
            self.last = segment.num
            if segment.map is not None:
                self.writer.write(segment, None, True)
            self.writer.write(segment, None, False)
