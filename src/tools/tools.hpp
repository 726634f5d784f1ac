#pragma once
// The front of the external tools subsystem: the tools folder and its status, the manifest, the
// streamlink wrapper and its events, and the small ffmpeg and ffprobe runs.

#include "tools/ffmpeg_runs.hpp"
#include "tools/installer.hpp"
#include "tools/manifest.hpp"
#include "tools/segment_event.hpp"
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"
