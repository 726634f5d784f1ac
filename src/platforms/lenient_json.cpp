/*
 * Wraps nlohmann-json so that parse failures come back as a Result and odd values read as absent.
 * The accessors accept null, so lookups can be nested and a gap at any step comes out as null at
 * the end. Returned pointers point into the parsed value and last only as long as it does.
 */
#include "platforms/lenient_json.hpp"

#include <cmath>

namespace kavre::lenient {

Result<Json> parse(std::string_view text)
{
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return box_json_error(e.what());
    }
}

const Json* member(const Json* value, std::string_view key)
{
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(key);
    if (it == value->end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json* first(const Json* value)
{
    if (!value || !value->is_array() || value->empty())
        return nullptr;
    const Json& element = value->front();
    return element.is_null() ? nullptr : &element;
}

const std::string* string(const Json* value)
{
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> boolean(const Json* value)
{
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

// The parser stores non-negative whole numbers as unsigned, so -1 and 5.0 both read as absent.
std::optional<std::uint64_t> unsigned_integer(const Json* value)
{
    if (!value || !value->is_number_unsigned())
        return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<std::int64_t> whole_number(const Json* value)
{
    if (!value)
        return std::nullopt;
    // is_number_integer is true for unsigned values too; the second test leaves those to the range
    // check below.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_float()) {
        double v = value->get<double>();
        // 2^63 is the first double past the signed range.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 ||
            v >= 9223372036854775808.0)
            return std::nullopt;
        // The range test has to come first, since casting a double outside the target range is
        // undefined.
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

} // namespace kavre::lenient
