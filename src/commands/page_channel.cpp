/*
 * Turns the page's JSON messages into PageMessage values and queues the scripts that go back to
 * it. An answer goes straight to ready_; an event goes to held_ until the page listens, to
 * waiting_ while the window is hidden, and otherwise to ready_. push_locked asks for a drain when
 * none is pending, and take_scripts hands over ready_ as one text. One mutex guards the queues and
 * flags, and the helpers ending in _locked expect the caller to hold it.
 */
#include "commands/page_channel.hpp"

#include "app/json_reader.hpp"
#include "app/json_writer.hpp"

#include <fmt/format.h>

#include <array>

namespace kavre {

namespace {

// A field's position here is its case number in parse_page_message, so the two must change
// together.
constexpr std::array<json::Field, 6> kMessageFields{{
    {"token", true},
    {"kind", true},
    {"id"},
    {"cmd"},
    {"args"},
    {"name"},
}};

} // namespace

// The size is checked before any parsing; a message of exactly kMaxPageMessageBytes still passes.
Result<PageMessage> parse_page_message(std::string_view text)
{
    if (text.size() > kMaxPageMessageBytes)
        return box_formatted_error(fmt::format("page message too large ({} bytes, over {} bytes)",
                                               text.size(), kMaxPageMessageBytes));
    std::string kind;
    auto message = json::read_document<PageMessage>(text, [&](json::Reader& r) {
        PageMessage m;
        m.args_json = "{}";
        r.record(kMessageFields, std::nullopt, [&](std::size_t i) {
            switch (i) {
            case 0:
                m.token = r.string();
                break;
            case 1:
                kind = r.string();
                break;
            case 2:
                m.id = r.uint();
                break;
            case 3:
            // Invoke and Bridge send "cmd", Listen sends "name"; both land in the one name field.
            case 5:
                m.name = r.string();
                break;
            case 4: {
                (void)r.peek();
                // The value is skipped, not decoded, and its slice of the text is copied:
                // "args":{"a":1} leaves {"a":1} for the command to read.
                const std::size_t start = r.offset();
                r.skip();
                m.args_json = std::string(text.substr(start, r.offset() - start));
                break;
            }
            }
        });
        return m;
    });
    if (!message)
        return message;
    if (kind == "invoke")
        message->kind = PageMessage::Kind::Invoke;
    else if (kind == "listen")
        message->kind = PageMessage::Kind::Listen;
    else if (kind == "bridge")
        message->kind = PageMessage::Kind::Bridge;
    else
        return box_formatted_error("unknown message kind: " + kind);
    return message;
}

// Replaces the bytes E2 80 A8 and E2 80 A9 with six-character escapes and copies the rest. In JSON
// these characters can only stand inside strings, so the value stays the same. The bound on i + 2
// lets a sequence cut short at the end pass through unchanged.
std::string script_json(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += json[i];
    }
    return out;
}

PageChannel::PageChannel(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

// An answer never waits for a listen or a visible window. Events in waiting_ are released first,
// as they came earlier; those in held_ stay there.
void PageChannel::answer(std::uint64_t id, bool ok, std::string json)
{
    std::string script = "window.__kavre&&window.__kavre.reply(" + std::to_string(id) +
                         (ok ? ",true," : ",false,") + script_json(json) + ");";
    std::lock_guard lock(mutex_);
    release_waiting_locked();
    push_locked(std::move(script));
}

void PageChannel::event(std::string_view name, std::string payload_json)
{
    std::string quoted;
    json::append_quoted(quoted, name);
    std::string script =
        "window.__kavre&&window.__kavre.event(" + quoted + "," + script_json(payload_json) + ");";
    std::lock_guard lock(mutex_);
    // This test comes before the hidden one, so waiting_ only ever fills while the page listens,
    // when held_ is empty.
    if (!listening_) {
        if (held_.size() == kMaxHeldEvents)
            held_.pop_front();
        held_.push_back(std::move(script));
        return;
    }
    if (window_hidden_) {
        waiting_.push_back(std::move(script));
        // The 256th waiting event sends all 256 out, hidden window or not, so none is dropped
        // here.
        if (waiting_.size() >= kMaxWaitingEvents)
            release_waiting_locked();
        return;
    }
    push_locked(std::move(script));
}

void PageChannel::set_window_hidden(bool hidden)
{
    std::lock_guard lock(mutex_);
    window_hidden_ = hidden;
    if (!hidden)
        release_waiting_locked();
}

bool PageChannel::window_hidden() const
{
    std::lock_guard lock(mutex_);
    return window_hidden_;
}

void PageChannel::release_waiting_locked()
{
    while (!waiting_.empty()) {
        push_locked(std::move(waiting_.front()));
        waiting_.pop_front();
    }
}

void PageChannel::page_loading()
{
    std::lock_guard lock(mutex_);
    // The new number makes a late listen from the previous page fail the comparison in
    // page_listening.
    ++load_;
    listening_ = false;
    // Events that waited for the hidden window now wait for the new page's listen.
    while (!waiting_.empty()) {
        if (held_.size() == kMaxHeldEvents)
            held_.pop_front();
        held_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
}

std::uint64_t PageChannel::page_load() const
{
    std::lock_guard lock(mutex_);
    return load_;
}

void PageChannel::page_listening(std::uint64_t load)
{
    std::lock_guard lock(mutex_);
    // After a reload raises load_ from 2 to 3, a listen carrying 2 changes nothing. A second
    // listen of the same load also returns, since the first emptied held_.
    if (listening_ || load != load_)
        return;
    listening_ = true;
    while (!held_.empty()) {
        push_locked(std::move(held_.front()));
        held_.pop_front();
    }
}

void PageChannel::push_locked(std::string script)
{
    ready_.push_back(std::move(script));
    // Pushes made before the next drain share one schedule_ call; the flag stays set until
    // take_scripts clears it.
    if (!scheduled_) {
        scheduled_ = true;
        schedule_();
    }
}

std::string PageChannel::take_scripts()
{
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that empties ready_, so a script pushed afterwards asks for a
    // new drain and isn't left behind.
    scheduled_ = false;
    std::string out;
    for (auto& s : ready_) {
        out += s;
        out += '\n';
    }
    ready_.clear();
    return out;
}

} // namespace kavre
