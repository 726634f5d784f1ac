/*
 * Turns a whole text into a double, whatever the locale; "1.5x" gives nullopt.
 */
#include "tools/number_text.hpp"

#include <charconv>

namespace kavre {

std::optional<double> read_decimal(std::string_view text)
{
    // from_chars takes a minus sign but no plus.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace kavre
