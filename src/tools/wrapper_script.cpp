/*
 * Holds the Python wrapper as one raw literal and puts it on disk when the copy there differs.
 * When run, the script patches streamlink's classes before it enters streamlink's main function,
 * so that the hooks are there for the first playlist. The playlist hook stores the worker and the
 * first non-zero duration of a segment number; the write hook takes that duration out again and
 * reports the segment. Two daemon threads watch standard input and the parent process, the first
 * ending the stream through the stored worker. The C++ functions keep no state, but the file must
 * be written before a command naming it starts.
 */
#include "tools/wrapper_script.hpp"

#include "app/files.hpp"
#include "app/utf8.hpp"
#include "tools/tool_paths.hpp"

namespace kavre {

namespace fs = std::filesystem;

namespace {

// The wrapper, exactly as it is written to disk. Kept in one piece so that the file's text and
// the program's never differ by a build step.
constexpr std::string_view kScript = R"KAVRE_PY(
# Kavre's streamlink wrapper. Kavre writes this file into its tools folder and runs it with
# the tools folder's own Python, never through a shell:
#
#     python3 -I kavre_streamlink.py <streamlink's own arguments>
#
# It runs streamlink's command line with those arguments untouched and adds two things:
#
# 1. A report line on standard error for every HLS segment that streamlink writes, just
#    before the segment's bytes go out: "@@KAVRE " and one JSON object, for example
#        @@KAVRE {"t": "seg", "num": 7, "date": "2024-05-01T12:00:05.250000+00:00", "dur": 2.0, "ad": false, "wall": 1714564805.31}
#    "num" is the media-sequence number, "date" the segment's program-date-time (null when
#    it has none), "dur" its length in seconds, "ad" whether streamlink filtered it out as
#    an advertisement, and "wall" this script's clock in seconds since 1970. The other
#    events are "hooked" or "hook_error" (with "err") once at start, "hook_error" again in
#    place of a report that could not be made, "parent_gone" and "stopping".
# 2. A clean stop, so that streamlink closes its output file properly: when a line "stop"
#    arrives on standard input or standard input ends, the stream ends as a stream that went
#    offline does. No playlist is fetched after that; the segments already on their way and
#    every byte streamlink holds in its buffer are written out, then streamlink exits 0. What
#    hasn't ended after DRAIN_SECONDS is cut short with Ctrl+C. When the Kavre process named
#    by KAVRE_PARENT_PID is no longer this process's parent, Ctrl+C comes at once.
#
# The hooks attach to streamlink 6 and later (streamlink.stream.hls.hls) and, failing
# that, to streamlink 5 (streamlink.stream.hls). When neither can be hooked the recording
# still works, only without the reports. Kavre replaces this file whenever its text
# differs from the one Kavre carries, so edits here do not last.

import importlib
import json
import os
import signal
import sys
import threading
import time

MARKER = "@@KAVRE "
DRAIN_SECONDS = 6.0
STOP_GRACE_SECONDS = 15.0
PARENT_GRACE_SECONDS = 8.0
PARENT_POLL_SECONDS = 1.0
REMEMBER_MAX = 500
REMEMBER_KEEP = 200

# Media-sequence number -> the first non-zero duration a playlist showed for it. Read and
# written by streamlink's worker and writer threads without a lock: a failure that this
# causes is ignored, and the next playlist tries again.
real_durations = {}

# The worker thread of the stream being recorded, once it has fetched a playlist: a stop ends
# the stream through it.
stream_worker = None


def emit(kind, **members):
    """Writes one event line to standard error in one write, flushed at once."""
    try:
        event = {"t": kind}
        event.update(members)
        event["wall"] = time.time()
        line = MARKER + json.dumps(event, ensure_ascii=True, default=str) + "\n"
        sys.stderr.write(line)
        sys.stderr.flush()
    except Exception:
        pass


def interrupt_main():
    """Ctrl+C for the main thread: a real SIGINT, so blocking calls there wake up."""
    try:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    except Exception:
        import _thread
        _thread.interrupt_main()


class Layout:
    """Where the hooks attach in one streamlink version."""

    def __init__(self, module, playlist_method, filter_method, playlist_entries, segment_of):
        self.module = module
        self.playlist_method = playlist_method
        self.filter_method = filter_method
        # (playlist call's arguments) -> iterable of (number, duration)
        self.playlist_entries = playlist_entries
        # (writer call's first argument) -> (number, segment)
        self.segment_of = segment_of


def _entries_6(args):
    for segment in args[0].segments:
        yield segment.num, segment.duration


def _segment_6(segment):
    return segment.num, segment


def _entries_5(args):
    for sequence in args[1]:
        yield sequence.num, sequence.segment.duration


def _segment_5(sequence):
    return sequence.num, sequence.segment


LAYOUTS = (
    Layout("streamlink.stream.hls.hls", "process_segments", "should_filter_segment",
           _entries_6, _segment_6),
    Layout("streamlink.stream.hls", "process_sequences", "should_filter_sequence",
           _entries_5, _segment_5),
)


def load_layout():
    """The first layout whose classes and methods are all there, with its two classes."""
    first_error = None
    for layout in LAYOUTS:
        try:
            module = importlib.import_module(layout.module)
            worker, writer = module.HLSStreamWorker, module.HLSStreamWriter
            for owner, name in ((worker, layout.playlist_method),
                                (writer, layout.filter_method), (writer, "write")):
                if not callable(getattr(owner, name)):
                    raise TypeError(f"{owner.__name__}.{name} is not callable")
            return layout, worker, writer
        except Exception as err:
            if first_error is None:
                first_error = err
    raise first_error


def remember(layout, args):
    try:
        for num, duration in layout.playlist_entries(args):
            if duration and num not in real_durations:
                real_durations[num] = duration
        if len(real_durations) > REMEMBER_MAX:
            for num in sorted(real_durations)[:-REMEMBER_KEEP]:
                real_durations.pop(num, None)
    except Exception:
        pass


def hook_playlist(layout, cls):
    original = getattr(cls, layout.playlist_method)

    def playlist_hook(self, *args, **kwargs):
        global stream_worker
        stream_worker = self
        remember(layout, args)
        return original(self, *args, **kwargs)

    setattr(cls, layout.playlist_method, playlist_hook)


def hook_writer(layout, cls):
    original = cls.write

    def write_hook(self, first, result, *data):
        # Further data whose first item is true marks the write of an initialization map.
        if not (data and data[0]):
            try:
                num, segment = layout.segment_of(first)
                date = getattr(segment, "date", None)
                date = date.isoformat() if date is not None else None
                duration = (real_durations.pop(num, None)
                            or getattr(segment, "duration", None) or 0.0)
                ad = bool(getattr(self, layout.filter_method)(first))
                emit("seg", num=num, date=date, dur=float(duration), ad=ad)
            except Exception as err:
                emit("hook_error", err=repr(err))
        return original(self, first, result, *data)

    cls.write = write_hook


def install_hooks():
    layout, worker, writer = load_layout()
    hook_playlist(layout, worker)
    # Twitch's worker zeroes the durations of advertisement segments before the base class
    # sees them; its own hook takes the real durations first. (Streamlink 5 loads plugins as
    # modules of its own, so there this class is a copy the session never runs; its Twitch
    # worker leaves durations alone, and the base hook sees them.)
    try:
        twitch = importlib.import_module("streamlink.plugins.twitch").TwitchHLSStreamWorker
        if callable(getattr(twitch, layout.playlist_method)):
            hook_playlist(layout, twitch)
    except Exception:
        pass
    hook_writer(layout, writer)


def parent_alive(pid):
    return os.getppid() == pid


def watch_parent():
    text = os.environ.get("KAVRE_PARENT_PID", "")
    try:
        pid = int(text, 10)
    except ValueError:
        return

    def run():
        while True:
            time.sleep(PARENT_POLL_SECONDS)
            if not parent_alive(pid):
                emit("parent_gone")
                interrupt_main()
                time.sleep(PARENT_GRACE_SECONDS)
                os._exit(0)

    threading.Thread(target=run, name="kavre-parent-watch", daemon=True).start()


def read_control_lines():
    """True when a "stop" line came, False when standard input ended; raises on errors.

    Reads the descriptor itself, not sys.stdin, so that this thread holds no lock of an
    object the interpreter touches when it shuts down."""
    pending = b""
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            return False
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if line.decode("utf-8", "replace").strip() == "stop":
                return True


def end_stream():
    """Ends the recorded stream as its end in the playlist would: the worker fetches no more
    playlists and tells the writer the stream is over once the segments queued before are
    written, and streamlink's reader passes on what its buffer holds before it reads as ended.
    False when there is no stream to end that way."""
    close = getattr(stream_worker, "close", None)
    if not callable(close):
        return False
    try:
        close()
    except Exception as err:
        emit("hook_error", err=repr(err))
        return False
    return True


def watch_control_pipe():
    try:
        if os.isatty(0):
            return
        os.fstat(0)
    except OSError:
        return

    def run():
        try:
            if not read_control_lines():
                emit("parent_gone")
        except Exception:
            pass
        emit("stopping")
        if end_stream():
            time.sleep(DRAIN_SECONDS)
        interrupt_main()
        time.sleep(STOP_GRACE_SECONDS)
        os._exit(0)

    threading.Thread(target=run, name="kavre-control-watch", daemon=True).start()


def main():
    # An interpreter started with SIGINT ignored would not turn it into KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        try:
            install_hooks()
        except Exception as err:
            emit("hook_error", err=repr(err))
        else:
            emit("hooked")
        watch_parent()
        watch_control_pipe()
        from streamlink_cli.main import main as streamlink_main
        code = streamlink_main()
    except KeyboardInterrupt:
        # A stop that came before streamlink took over Ctrl+C: end as streamlink does.
        code = 130
    sys.exit(code)


if __name__ == "__main__":
    main()
)KAVRE_PY";

} // namespace

// The view points into the literal, so it stays valid for the whole run without a copy. An edit to
// the text has to keep its timings in step: a "stop" at second 0 closes the worker, SIGINT follows
// at 6 if the process still runs, and os._exit(0) at 21; with no worker to close, SIGINT comes at
// once and the exit at 15. The duration table is cut by size: at 501 entries the 301 lowest
// sequence numbers go and the 200 highest stay. The text can't contain the literal's closing
// delimiter, which would end it early.
std::string_view streamlink_wrapper_script()
{
    // The raw string begins with a line feed of the source file that is not part of the text.
    return kScript.substr(1);
}

// Only joins the path: the disk isn't touched, so the file need not exist yet. The writer below
// and the command builder both ask here, which keeps the file that is written and the file that is
// run the same one. A relative folder gives a relative path.
fs::path streamlink_wrapper_path(const fs::path& tools)
{
    // A rename here leaves the old file behind, since the writer deletes nothing, and the usage
    // line in the script's head comment repeats this name.
    return tools / "kavre_streamlink.py";
}

// Works in a fixed order: make the folder, read what is there, compare, and write only on a
// difference. Success therefore means that the file holds the carried text, whether or not this
// call wrote it, and calling again costs one read. A folder that can't be made and a write that
// fails are the two errors a caller can get back. Edits a user made to the file are lost on the
// next call.
Status write_streamlink_wrapper(const fs::path& tools)
{
    std::error_code ec;
    // Missing parents are made too, and a folder that already exists is no error. The overload
    // with an error code reports a file system failure through `ec` instead of throwing, so it can
    // go back as a Status.
    fs::create_directories(tools, ec);
    // The code decides, not the call's return value, which is false for a folder that was already
    // there as well. Leaving here means no read or write is tried beneath a folder that couldn't
    // be made.
    if (ec)
        return box_io_error(ec);
    const fs::path target = streamlink_wrapper_path(tools);
    // One view serves both the comparison and the write, so a file written by this call compares
    // equal at the next one. Both see the text without the literal's leading line feed; taking the
    // raw constant for one of them would make the two differ every time.
    const std::string_view script = streamlink_wrapper_script();
    // A failed read is not reported: a missing or unreadable file simply falls through to the
    // write. The result is tested first because the two checks after it dereference it. The whole
    // content has to match, so one changed character, a line added at the end or a missing last
    // line feed each lead to a rewrite, as does a file left by a build that carried another text.
    if (auto current = read_file(target); current && is_valid_utf8(*current) && *current == script)
        return {};
    // The write's own status goes back unchanged, so a target that could be neither read nor
    // written is reported from here.
    return write_file_atomically(target, script);
}

} // namespace kavre
