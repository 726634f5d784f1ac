#pragma once
// A lenient pull reader for YouTube's chat JSON: it checks a value's text once in one pass, then
// reads members in place, skipping whatever no rule asks for. Nothing is copied but the strings
// that are read. A missing member or one of another kind reads as absent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavre::ytjson {

// No limit on nesting (the checker keeps its own stack, not the thread's).
inline constexpr std::size_t kNoDepthLimit = SIZE_MAX;

// The end (one past) of the JSON value that starts at `pos` after optional white space, or
// nullopt when the text there is not one whole valid value (grammar, UTF-8 in strings, escapes)
// or nests deeper than `max_depth` containers. The text after the value is not looked at.
[[nodiscard]] std::optional<std::size_t> scan_value(std::string_view text, std::size_t pos,
                                                    std::size_t max_depth = kNoDepthLimit);

// True when `text` is one valid JSON value with only white space around it.
[[nodiscard]] bool is_valid_document(std::string_view text);

enum class Kind { Absent, Null, Bool, Number, String, Array, Object };

// One value of a text already checked by scan_value (or absent). Views never own the text.
class Value {
public:
    Value() = default;
    // `text` must be exactly one checked value (no white space around it), or empty for absent.
    explicit Value(std::string_view text) : text_(text) {}

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool absent() const { return text_.empty(); }
    [[nodiscard]] bool is_object() const { return !text_.empty() && text_.front() == '{'; }
    [[nodiscard]] bool is_array() const { return !text_.empty() && text_.front() == '['; }
    [[nodiscard]] bool is_string() const { return !text_.empty() && text_.front() == '"'; }
    [[nodiscard]] bool is_true() const { return text_ == "true"; }
    [[nodiscard]] std::string_view text() const { return text_; }

    // The member `key` of an object (the last one when a key repeats); absent otherwise.
    [[nodiscard]] Value operator[](std::string_view key) const;
    // The first or last element of a non-empty array; absent otherwise.
    [[nodiscard]] Value first() const;
    [[nodiscard]] Value last() const;

    // Calls on_member(raw_key, value) for every member of an object; `raw_key` is the key as
    // written, without its quotes (decode it with key_equals when it holds a backslash).
    template <class F> void members(F&& on_member) const;
    // Calls on_element(value) for every element of an array.
    template <class F> void elements(F&& on_element) const;

    // The decoded string; nullopt for any other kind.
    [[nodiscard]] std::optional<std::string> string() const;
    // Appends the decoded string to `out`; false (nothing appended) for any other kind.
    bool append_string(std::string& out) const;
    // A number written without fraction or exponent, 0 to 2^64-1; nullopt otherwise.
    [[nodiscard]] std::optional<std::uint64_t> whole_unsigned() const;

private:
    std::string_view text_;
};

// A pull reader over a checked value: each read consumes one value, and a value that no rule
// reads is skipped in place, so every byte is passed about once.
class Cursor {
public:
    explicit Cursor(Value value) : text_(value.text()) {}

    [[nodiscard]] Kind peek() const;
    // Skips the next value.
    void skip();
    // Skips the next value and gives its text.
    [[nodiscard]] Value capture();
    // For an object: on_member(raw_key) for each member, with the cursor at its value; a value
    // the callback leaves unread is skipped. Anything else is skipped.
    template <class F> void object(F&& on_member);
    // For an array: on_element() for each element, the same way.
    template <class F> void array(F&& on_element);
    // A string appended decoded (true), or any other value skipped (false).
    bool append_string(std::string& out);
    [[nodiscard]] std::optional<std::string> string();
    // True for the literal true; the value is consumed either way.
    [[nodiscard]] bool is_true();

private:
    void skip_ws();

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Whether a raw key (as written, without quotes) decodes to `key`.
[[nodiscard]] bool key_equals(std::string_view raw_key, std::string_view key);

namespace detail {
// The end of the checked value starting exactly at `pos`.
[[nodiscard]] std::size_t skip_checked(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t skip_ws(std::string_view text, std::size_t pos);
// The end of the string whose opening quote is at `pos` (one past its closing quote).
[[nodiscard]] std::size_t skip_string(std::string_view text, std::size_t pos);
} // namespace detail

template <class F> void Cursor::object(F&& on_member)
{
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '{') {
        skip();
        return;
    }
    pos_ = detail::skip_ws(text_, pos_ + 1);
    while (pos_ < text_.size() && text_[pos_] == '"') {
        const std::size_t key_end = detail::skip_string(text_, pos_);
        const std::string_view raw_key = text_.substr(pos_ + 1, key_end - pos_ - 2);
        pos_ = detail::skip_ws(text_, detail::skip_ws(text_, key_end) + 1);
        const std::size_t before = pos_;
        on_member(raw_key);
        if (pos_ == before)
            skip();
        pos_ = detail::skip_ws(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_] != ',')
            break;
        pos_ = detail::skip_ws(text_, pos_ + 1);
    }
    if (pos_ < text_.size())
        ++pos_; // '}'
}

template <class F> void Cursor::array(F&& on_element)
{
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '[') {
        skip();
        return;
    }
    pos_ = detail::skip_ws(text_, pos_ + 1);
    while (pos_ < text_.size() && text_[pos_] != ']') {
        const std::size_t before = pos_;
        on_element();
        if (pos_ == before)
            skip();
        pos_ = detail::skip_ws(text_, pos_);
        if (pos_ >= text_.size() || text_[pos_] != ',')
            break;
        pos_ = detail::skip_ws(text_, pos_ + 1);
    }
    if (pos_ < text_.size())
        ++pos_; // ']'
}

template <class F> void Value::members(F&& on_member) const
{
    if (!is_object())
        return;
    std::size_t pos = detail::skip_ws(text_, 1);
    while (pos < text_.size() && text_[pos] == '"') {
        const std::size_t key_end = detail::skip_string(text_, pos);
        const std::string_view raw_key = text_.substr(pos + 1, key_end - pos - 2);
        pos = detail::skip_ws(text_, key_end) + 1; // past ':'
        pos = detail::skip_ws(text_, pos);
        const std::size_t value_end = detail::skip_checked(text_, pos);
        on_member(raw_key, Value(text_.substr(pos, value_end - pos)));
        pos = detail::skip_ws(text_, value_end);
        if (pos >= text_.size() || text_[pos] != ',')
            return;
        pos = detail::skip_ws(text_, pos + 1);
    }
}

template <class F> void Value::elements(F&& on_element) const
{
    if (!is_array())
        return;
    std::size_t pos = detail::skip_ws(text_, 1);
    while (pos < text_.size() && text_[pos] != ']') {
        const std::size_t value_end = detail::skip_checked(text_, pos);
        on_element(Value(text_.substr(pos, value_end - pos)));
        pos = detail::skip_ws(text_, value_end);
        if (pos >= text_.size() || text_[pos] != ',')
            return;
        pos = detail::skip_ws(text_, pos + 1);
    }
}

} // namespace kavre::ytjson
