// The exact text of one chat line: keys in declaration order, no white space, "type" first.
#include "chat/chat_line.hpp"

#include "app/json_writer.hpp"

#include <charconv>

namespace kavre {

namespace {

// Appends `,"key":` (the comma is left out right after the opening brace, which never happens
// here: "type" always comes first).
class LineWriter {
public:
    explicit LineWriter(std::string& out) : out_(out) {}

    void key(std::string_view k)
    {
        out_ += ",\"";
        out_ += k; // keys are fixed ASCII words without quotes or escapes
        out_ += "\":";
    }
    void open_record(std::string_view first_key)
    {
        out_ += "{\"";
        out_ += first_key;
        out_ += "\":";
    }
    void close_record() { out_ += '}'; }

    void text(std::string_view k, std::string_view v)
    {
        key(k);
        json::append_quoted(out_, v);
    }
    void text_or_null(std::string_view k, const std::optional<std::string>& v)
    {
        key(k);
        if (v)
            json::append_quoted(out_, *v);
        else
            out_ += "null";
    }
    void text_if(std::string_view k, const std::optional<std::string>& v)
    {
        if (v)
            text(k, *v);
    }
    void uint(std::string_view k, std::uint64_t v)
    {
        key(k);
        append_uint(v);
    }
    void uint_if(std::string_view k, const std::optional<std::uint64_t>& v)
    {
        if (v)
            uint(k, *v);
    }
    void time(std::string_view k, UtcTime t)
    {
        key(k);
        out_ += '"';
        append_rfc3339(out_, t);
        out_ += '"';
    }
    void flag(std::string_view k, bool v)
    {
        if (v) {
            key(k);
            out_ += "true";
        }
    }
    void append_uint(std::uint64_t v)
    {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, end);
    }

    // A value that begins with its first key: `{"first":` then the rest through `key`.
    std::string& out() { return out_; }

private:
    std::string& out_;
};

void write_quoted_value(std::string& out, std::string_view v)
{
    json::append_quoted(out, v);
}

void write_user(LineWriter& w, const chat::User& u)
{
    std::string& out = w.out();
    w.open_record("id");
    if (u.id)
        write_quoted_value(out, *u.id);
    else
        out += "null";
    w.text("login", u.login);
    w.text("name", u.name);
    w.text_or_null("color", u.color);
    if (!u.badges.empty()) {
        w.key("badges");
        out += '[';
        for (std::size_t i = 0; i < u.badges.size(); ++i) {
            if (i)
                out += ',';
            w.open_record("set");
            write_quoted_value(out, u.badges[i].set);
            w.text("version", u.badges[i].version);
            w.close_record();
        }
        out += ']';
    }
    if (u.sub_months)
        w.uint("sub_months", *u.sub_months);
    w.close_record();
}

void write_emote_refs(LineWriter& w, const std::vector<chat::EmoteRef>& refs)
{
    if (refs.empty())
        return;
    std::string& out = w.out();
    w.key("emotes");
    out += '[';
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto& e = refs[i];
        if (i)
            out += ',';
        w.open_record("id");
        write_quoted_value(out, e.id);
        w.text("name", e.name);
        w.uint("start", e.start);
        w.uint("end", e.end);
        w.text_if("url", e.url);
        w.close_record();
    }
    out += ']';
}

void write_payload(LineWriter& w, const chat::Header& h)
{
    w.text("format", h.format);
    w.uint("version", h.version);
    w.text("platform", h.platform);
    w.text("channel", h.channel);
    w.text_or_null("channel_id", h.channel_id);
    w.text("recording_id", h.recording_id);
    w.time("created_at", h.created_at);
}

void write_payload(LineWriter& w, const chat::Snapshot& s)
{
    std::string& out = w.out();
    w.time("fetched_at", s.fetched_at);
    w.key("sources");
    out += '[';
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
        const auto& r = s.sources[i];
        if (i)
            out += ',';
        w.open_record("provider");
        write_quoted_value(out, r.provider);
        w.text("scope", r.scope);
        w.uint("count", r.count);
        w.text_if("error", r.error);
        w.close_record();
    }
    out += ']';
    w.key("emotes");
    out += '[';
    for (std::size_t i = 0; i < s.emotes.size(); ++i) {
        const auto& e = s.emotes[i];
        if (i)
            out += ',';
        w.open_record("provider");
        write_quoted_value(out, e.provider);
        w.text("scope", e.scope);
        w.text("id", e.id);
        w.text("name", e.name);
        w.text("url", e.url);
        w.flag("zero_width", e.zero_width);
        w.flag("animated", e.animated);
        w.close_record();
    }
    out += ']';
}

void write_payload(LineWriter& w, const chat::Message& m)
{
    std::string& out = w.out();
    w.text("id", m.id);
    w.time("ts", m.ts);
    w.time("recv", m.recv);
    w.key("user");
    write_user(w, m.user);
    w.text("text", m.text);
    write_emote_refs(w, m.emotes);
    w.uint_if("bits", m.bits);
    if (m.paid) {
        w.key("paid");
        w.open_record("amount");
        json::append_number(out, m.paid->amount);
        w.text("currency", m.paid->currency);
        w.text_if("level", m.paid->level);
        w.text_if("text", m.paid->text);
        w.close_record();
    }
    if (m.reply_to) {
        w.key("reply_to");
        w.open_record("msg_id");
        write_quoted_value(out, m.reply_to->msg_id);
        w.text("user_login", m.reply_to->user_login);
        w.text("text", m.reply_to->text);
        w.close_record();
    }
    w.flag("action", m.action);
    w.flag("first_msg", m.first_msg);
    w.flag("highlighted", m.highlighted);
}

void write_payload(LineWriter& w, const chat::Event& e)
{
    std::string& out = w.out();
    w.text("id", e.id);
    w.time("ts", e.ts);
    w.time("recv", e.recv);
    w.text("kind", e.kind);
    w.key("user");
    write_user(w, e.user);
    w.text("system_text", e.system_text);
    w.text_if("text", e.text);
    write_emote_refs(w, e.emotes);
    if (!e.params.empty()) {
        w.key("params");
        out += '{';
        bool first = true;
        // std::map orders its keys by byte value, the written order.
        for (const auto& [k, v] : e.params) {
            if (!first)
                out += ',';
            first = false;
            json::append_quoted(out, k);
            out += ':';
            json::append_quoted(out, v);
        }
        out += '}';
    }
}

void write_payload(LineWriter& w, const chat::Moderation& m)
{
    w.time("ts", m.ts);
    w.time("recv", m.recv);
    w.text("action", m.action);
    w.text_if("target_login", m.target_login);
    w.text_if("target_user_id", m.target_user_id);
    w.text_if("target_msg_id", m.target_msg_id);
    w.uint_if("duration_secs", m.duration_secs);
}

void write_payload(LineWriter& w, const chat::Connected& c)
{
    w.time("recv", c.recv);
}

void write_payload(LineWriter& w, const chat::Disconnected& d)
{
    w.time("recv", d.recv);
    w.text("reason", d.reason);
}

} // namespace

std::string_view chat_line_tag(ChatLineKind kind)
{
    switch (kind) {
    case ChatLineKind::Header:
        return "header";
    case ChatLineKind::Emotes:
        return "emotes";
    case ChatLineKind::Msg:
        return "msg";
    case ChatLineKind::Event:
        return "event";
    case ChatLineKind::Moderation:
        return "moderation";
    case ChatLineKind::Connected:
        return "connected";
    case ChatLineKind::Disconnected:
        break;
    }
    return "disconnected";
}

void append_chat_line(std::string& out, const ChatLine& line)
{
    out += "{\"type\":\"";
    out += chat_line_tag(chat_line_kind(line));
    out += '"';
    LineWriter w(out);
    std::visit([&](const auto& payload) { write_payload(w, payload); }, line);
    out += "}\n";
}

std::string serialize_chat_line(const ChatLine& line)
{
    std::string out;
    out.reserve(128);
    append_chat_line(out, line);
    return out;
}

} // namespace kavre
