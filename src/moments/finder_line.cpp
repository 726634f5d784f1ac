// The first pass's line reading: the chat line reader's rules for message and event lines
// (declared keys once, required ones present, every value of its type, undeclared ones skipped
// whole), walked without building the line. The tests hold it to deserialize_chat_line.
#include "moments/finder_line.hpp"

#include "app/utf8.hpp"
#include "chat/line_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavre::moments_detail {

namespace {

using chat_detail::Keys;
using chat_detail::LineParser;
using chat_detail::read_record;

bool text(LineParser& p)
{
    return p.skip_string();
}

bool optional_text(LineParser& p)
{
    if (p.null())
        return p.ok();
    return p.skip_string();
}

bool optional_uint(LineParser& p, std::uint64_t max)
{
    if (p.null())
        return p.ok();
    std::uint64_t v = 0;
    return p.uint(max, v);
}

bool flag(LineParser& p)
{
    bool v = false;
    return (p.peek() != 'n' || p.fail("null flag")) && p.boolean(v);
}

bool list(LineParser& p, int level, auto&& element)
{
    return (p.peek() != 'n' || p.fail("null list")) && p.array(level, element);
}

bool time(LineParser& p)
{
    UtcTime t{};
    return p.time(t);
}

bool emote_ref(LineParser& p, int level)
{
    static constexpr Keys<5> kKeys{{"id", "name", "start", "end", "url"}, 0b01111};
    return read_record(p, level, kKeys, [&](std::size_t i) {
        std::uint64_t v = 0;
        switch (i) {
        case 0:
        case 1:
            return text(p);
        case 2:
        case 3:
            return p.uint(UINT64_MAX, v);
        default:
            return optional_text(p);
        }
    });
}

bool emote_refs(LineParser& p, int level)
{
    return list(p, level, [&] { return emote_ref(p, level + 1); });
}

} // namespace

std::optional<FinderFields> FinderLineReader::read(std::string_view line)
{
    if (!is_valid_utf8(line))
        return std::nullopt;
    LineParser p(line);
    if (p.peek() != '{')
        return std::nullopt;
    const std::size_t start = p.pos();

    // "type" may stand anywhere; the first one decides, a second fails below.
    bool is_message = false;
    bool found = false;
    p.object(1, [&](std::string_view key) {
        if (key != "type")
            return p.skip(2);
        std::string_view tag;
        if (p.peek() != '"' || !p.string(kind_, tag))
            return p.fail("bad type");
        found = tag == "msg" || tag == "event";
        is_message = tag == "msg";
        return false;
    });
    if (!found)
        return std::nullopt;
    p.rewind(start);

    FinderFields out;
    out.is_message = is_message;
    std::optional<std::string_view> id;
    std::string_view login;
    auto user = [&](int level) {
        static constexpr Keys<6> kKeys{{"id", "login", "name", "color", "badges", "sub_months"},
                                       0b000110};
        return read_record(p, level, kKeys, [&](std::size_t i) {
            std::string_view v;
            switch (i) {
            case 0:
                if (p.null()) {
                    id.reset();
                    return p.ok();
                }
                if (!p.string(id_, v))
                    return false;
                id = v;
                return true;
            case 1:
                return p.string(login_, login);
            case 2:
                return text(p);
            case 3:
                return optional_text(p);
            case 4:
                return list(p, level + 1, [&] {
                    static constexpr Keys<2> kBadge{{"set", "version"}, 0b11};
                    return read_record(p, level + 2, kBadge, [&](std::size_t) { return text(p); });
                });
            default:
                return optional_uint(p, UINT32_MAX);
            }
        });
    };

    bool ok = false;
    if (is_message) {
        static constexpr Keys<13> kKeys{{"type", "id", "ts", "recv", "user", "text", "emotes",
                                         "bits", "paid", "reply_to", "action", "first_msg",
                                         "highlighted"},
                                        0b0000000111111};
        ok = read_record(p, 1, kKeys, [&](std::size_t i) {
            switch (i) {
            case 0:
            case 1:
            case 5:
                return text(p);
            case 2:
                return p.time(out.ts);
            case 3:
                return time(p);
            case 4:
                return user(2);
            case 6:
                return emote_refs(p, 2);
            case 7:
                return optional_uint(p, UINT64_MAX);
            case 8: {
                if (p.null())
                    return p.ok();
                static constexpr Keys<4> kPaid{{"amount", "currency", "level", "text"}, 0b0011};
                return read_record(p, 2, kPaid, [&](std::size_t k) {
                    double amount = 0;
                    return k == 0 ? p.number(amount) : k == 1 ? text(p) : optional_text(p);
                });
            }
            case 9: {
                if (p.null())
                    return p.ok();
                static constexpr Keys<3> kReply{{"msg_id", "user_login", "text"}, 0b111};
                return read_record(p, 2, kReply, [&](std::size_t) { return text(p); });
            }
            default:
                return flag(p);
            }
        });
    } else {
        static constexpr Keys<10> kKeys{
            {"type", "id", "ts", "recv", "kind", "user", "system_text", "text", "emotes", "params"},
            0b0001111111};
        ok = read_record(p, 1, kKeys, [&](std::size_t i) {
            switch (i) {
            case 0:
            case 1:
            case 6:
                return text(p);
            case 2:
                return p.time(out.ts);
            case 3:
                return time(p);
            case 4:
                return p.string(kind_, out.key);
            case 5:
                return user(2);
            case 7:
                return optional_text(p);
            case 8:
                return emote_refs(p, 2);
            default: {
                std::size_t used = 0;
                return (p.peek() != 'n' || p.fail("null map")) &&
                       p.object(2, [&](std::string_view key) {
                           const auto end = params_.begin() + static_cast<std::ptrdiff_t>(used);
                           if (std::find(params_.begin(), end, key) != end)
                               return p.fail("duplicate field");
                           if (used == params_.size())
                               params_.emplace_back();
                           params_[used++].assign(key);
                           return p.skip_string();
                       });
            }
            }
        });
    }
    if (!ok || !p.end())
        return std::nullopt;
    if (is_message)
        out.key = id ? *id : login;
    return out;
}

} // namespace kavre::moments_detail
