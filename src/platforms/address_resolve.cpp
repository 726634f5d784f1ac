#include "platforms/address.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace kavre {

namespace {

bool is_control_or_space(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

// The reference as the parser reads it: surrounding controls and spaces gone, tabs and line
// breaks inside dropped.
std::string clean_reference(std::string_view text)
{
    while (!text.empty() && is_control_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_control_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

// True when the text begins with a scheme and ":".
bool has_scheme(std::string_view text)
{
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':')
            return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

std::string origin_text(const WebAddress& base)
{
    std::string out = base.scheme + "://";
    if (!base.username.empty() || !base.password.empty()) {
        out += base.username;
        if (!base.password.empty())
            out += ":" + base.password;
        out += "@";
    }
    out += base.host.value_or("");
    if (base.port)
        out += ":" + std::to_string(*base.port);
    return out;
}

} // namespace

std::optional<WebAddress> resolve_web_address(const WebAddress& base, std::string_view reference)
{
    std::string ref = clean_reference(reference);
    bool special = is_special_scheme(base.scheme);
    if (special)
        std::replace(ref.begin(), ref.end(), '\\', '/');
    if (has_scheme(ref)) {
        // "http:x" with the base's own special scheme is still relative in a browser; a link
        // that names its scheme is taken as absolute here, which is what playlists mean.
        return parse_web_address(ref);
    }
    if (base.opaque_path)
        return std::nullopt;

    std::string text;
    if (ref.starts_with("//")) {
        text = base.scheme + ":" + ref;
    } else if (ref.starts_with("/")) {
        text = origin_text(base) + ref;
    } else {
        text = origin_text(base);
        std::string path = base.path;
        if (ref.empty() || ref.starts_with("#")) {
            text += path;
            if (base.query)
                text += "?" + *base.query;
            text += ref;
        } else if (ref.starts_with("?")) {
            text += path + ref;
        } else {
            auto slash = path.rfind('/');
            path = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
            text += path + ref;
        }
    }
    return parse_web_address(text);
}

} // namespace kavre
