#pragma once
// What the wrapper tests share: a reader of a running wrapper's error stream (event lines become
// WrapperEvents, every line is kept for failure messages) and the wrapper run under
// tests/data/tools/orphaning_parent.py, whose middle process a test kills to orphan the wrapper.

#include "app/process.hpp"
#include "tools/segment_event.hpp"
#include "tools/tool_paths.hpp"
#include "tools/wrapper_script.hpp"

#include "support/tools_fixture.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavre::test {

inline const char* kind_name(WrapperEventKind kind)
{
    switch (kind) {
    case WrapperEventKind::Seg:
        return "seg";
    case WrapperEventKind::Hooked:
        return "hooked";
    case WrapperEventKind::HookError:
        return "hook_error";
    case WrapperEventKind::ParentGone:
        return "parent_gone";
    case WrapperEventKind::Stopping:
        return "stopping";
    case WrapperEventKind::Other:
        break;
    }
    return "other";
}

// The kind of an event that may be missing, as text for comparisons: "end" at the end.
inline std::string kind_of(const std::optional<WrapperEvent>& event)
{
    return event ? kind_name(event->kind) : "end";
}

class WrapperEvents {
public:
    explicit WrapperEvents(PipeReader err) : err_(std::move(err)) {}

    // The next event, skipping other lines; nullopt at the end of the stream. A marker line
    // that can't be read fails the test.
    Task<std::optional<WrapperEvent>> next()
    {
        while (auto line = co_await err_.read_line()) {
            lines_.push_back(*line);
            auto event = read_wrapper_line(*line);
            if (!event) {
                ADD_FAILURE() << "unreadable event line: " << *line << ": "
                              << event.error().full_text();
                continue;
            }
            if (*event)
                co_return std::move(*event);
        }
        co_return std::nullopt;
    }

    // The next event that isn't a "seg"; the segments on the way are kept in `segments`.
    Task<std::optional<WrapperEvent>> next_other()
    {
        while (auto event = co_await next()) {
            if (event->kind != WrapperEventKind::Seg)
                co_return event;
            segments.push_back(*event->segment);
        }
        co_return std::nullopt;
    }

    // The next event (or "end"), checked against `kind`. The check lives here because GCC 12
    // mishandles a co_await inside a gtest macro's expression.
    Task<std::optional<WrapperEvent>> expect(std::string kind)
    {
        auto event = co_await next();
        EXPECT_EQ(kind_of(event), kind) << transcript();
        co_return event;
    }

    // The same after any "seg" events, which go into `segments`.
    Task<std::optional<WrapperEvent>> expect_other(std::string kind)
    {
        auto event = co_await next_other();
        EXPECT_EQ(kind_of(event), kind) << transcript();
        co_return event;
    }

    // The next line that isn't an event, or nullopt at the end: the stub's "stub: waiting".
    Task<std::optional<std::string>> next_plain_line()
    {
        while (auto line = co_await err_.read_line()) {
            lines_.push_back(*line);
            if (!line->starts_with(kWrapperEventMarker))
                co_return *line;
            auto event = read_wrapper_line(*line);
            if (event && *event)
                seen_while_waiting.push_back(std::move(**event));
        }
        co_return std::nullopt;
    }

    // Everything read so far, for failure messages.
    [[nodiscard]] std::string transcript() const
    {
        std::string out;
        for (const auto& line : lines_)
            out += line + "\n";
        return out;
    }

    std::vector<SegmentEvent> segments;
    std::vector<WrapperEvent> seen_while_waiting;

private:
    PipeReader err_;
    std::vector<std::string> lines_;
};

// The wrapper with `args`, under the orphaning helper; KAVRE_PARENT_PID names the middle
// process unless `parent_id` is false. All three streams are pipes: the wrapper shares them.
inline Command orphaned_wrapper_command(const std::filesystem::path& tools,
                                        std::vector<std::string> args, bool parent_id = true)
{
    Command cmd(debian_tool("python3"), {(tools_test_data() / "orphaning_parent.py").string()});
    if (!parent_id)
        cmd.arg("--no-parent-id");
    cmd.arg("--").arg(python_exe_path(tools).string()).arg("-I");
    cmd.arg(streamlink_wrapper_path(tools).string());
    for (auto& a : args)
        cmd.arg(std::move(a));
    cmd.in = Stdio::Pipe;
    cmd.out = Stdio::Pipe;
    cmd.err = Stdio::Pipe;
    return cmd;
}

// The number on the helper's next "<word> N" line ("middle <pid>", "exit <code>"); streamlink's
// own log lines share that stream and are skipped. nullopt at the end.
inline Task<std::optional<int>> helper_value(PipeReader* out, std::string word)
{
    while (auto line = co_await out->read_line()) {
        if (line->starts_with(word + " "))
            co_return std::stoi(line->substr(word.size() + 1));
    }
    co_return std::nullopt;
}

} // namespace kavre::test
