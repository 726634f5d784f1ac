#pragma once
// The sinks through which the recorder, the job list and the watcher reach the page and the
// desktop. Each is called from any thread, possibly under the caller's locks: it only hands the
// news to the Desktop, which never waits.

#include "app/desktop.hpp"

#include <string>
#include <string_view>

namespace kavre {

class SettingsStore;

// "job" with the job's JSON, then "library-changed" (null) when its status is exactly "done".
void emit_job(Desktop& desktop, std::string job_json, std::string_view status);

// A notification "Recording {name}" with `text`, or "They just went live." when it is empty,
// shown only while notifications are on. It offers to open the window where the notification
// server has actions: it is the notification a user most often clicks to see the recording.
void notify_live(Desktop& desktop, const SettingsStore& settings, std::string_view name,
                 std::string_view text);

} // namespace kavre
