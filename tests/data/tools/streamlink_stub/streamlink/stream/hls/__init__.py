from streamlink.stream.hls.hls import HLSSegment, HLSStreamWorker, HLSStreamWriter, M3U8

__all__ = ["HLSSegment", "HLSStreamWorker", "HLSStreamWriter", "M3U8"]
