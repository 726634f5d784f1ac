#pragma once
// The strict JSON reader behind every file the program owns: a pull reader over text held in
// memory, with no copy of the document. It refuses duplicate keys, trailing text, invalid UTF-8
// and numbers that break a field's rules, and names the place of the first fault.
//
// Errors are sticky: after the first fault every call does nothing and returns a default, so a
// record reader is written straight through and checks `ok()` once at the end.

#include "app/error.hpp"
#include "app/time.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavre::json {

// A non-owning callable reference, for the callbacks of the reader.
template <class Sig> class FunctionRef;

template <class R, class... Args> class FunctionRef<R(Args...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
        FunctionRef(F&& f) // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... a) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
          })
    {
    }
    R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, Args...);
};

enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };

// The word for a kind in fault messages: "string", "map", "sequence", ...
[[nodiscard]] std::string_view kind_name(Kind k);

// One field of a record: its key and whether a document without it can't be read.
struct Field {
    std::string_view name;
    bool required = false;
};

class Reader {
public:
    explicit Reader(std::string_view text);

    [[nodiscard]] bool ok() const { return error_.empty(); }
    // Records a fault at the current place, unless one is already recorded.
    void fail(std::string message);
    // The first fault: "<message> at line L column C".
    [[nodiscard]] std::string error_text() const;
    [[nodiscard]] AppError error() const;

    // The kind of the next value (white space skipped); Invalid at the end or on a fault.
    [[nodiscard]] Kind peek();

    // Calls `on_key` for every key of an object; the callback must read or skip the value.
    // Duplicate keys are faults.
    void object(FunctionRef<void(std::string_view key)> on_key);
    // Calls `on_element` with each element's index; the callback must read or skip it.
    void array(FunctionRef<void(std::size_t index)> on_element);

    // Reads a record given as an object with the keys of `fields` (other keys are skipped, a
    // repeated key or a missing required one is a fault), or, when `array_min` is given, as an
    // array of its values in field order with at least `array_min` and at most fields.size()
    // elements. `read_field` reads the value of field i. Returns the fields seen, as a bit set.
    std::uint64_t record(std::span<const Field> fields, std::optional<std::size_t> array_min,
                         FunctionRef<void(std::size_t index)> read_field);

    // A string, decoded. The view lives until the next read.
    [[nodiscard]] std::string_view string_view();
    [[nodiscard]] std::string string();
    [[nodiscard]] bool boolean();
    // An integer written without fraction or exponent, from 0 to `max`.
    [[nodiscard]] std::uint64_t uint(std::uint64_t max = UINT64_MAX, std::string_view what = "u64");
    [[nodiscard]] std::uint32_t uint32()
    {
        return static_cast<std::uint32_t>(uint(UINT32_MAX, "u32"));
    }
    [[nodiscard]] std::int64_t int64();
    // Any JSON number.
    [[nodiscard]] double number();
    // An RFC 3339 date-time string, converted to UTC.
    [[nodiscard]] UtcTime time();
    // Consumes a null and returns true, or returns false and leaves the value.
    [[nodiscard]] bool null();
    // The optional forms: null gives nullopt.
    [[nodiscard]] std::optional<std::string> optional_string();
    [[nodiscard]] std::optional<UtcTime> optional_time();
    [[nodiscard]] std::optional<double> optional_number();
    [[nodiscard]] std::optional<std::uint64_t> optional_uint(std::uint64_t max = UINT64_MAX,
                                                             std::string_view what = "u64");
    // Skips one value of any kind, checking it as strictly as a read would.
    void skip();
    // The document must end here, white space aside.
    void end();

    [[nodiscard]] std::size_t offset() const { return pos_; }

private:
    struct NumberToken {
        std::string_view text;
        bool integer = false;
    };

    void skip_ws();
    bool expect(char c, std::string_view what);
    bool scan_string(std::string* decoded, std::string_view* raw);
    std::optional<NumberToken> scan_number();
    void skip_value(int depth);
    bool literal(std::string_view word);
    void type_fault(std::string_view expected);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string scratch_;
    std::string error_;
    std::size_t error_pos_ = 0;
};

// Reads one whole document: `read` reads the top-level value, then only white space may follow.
template <class T, class F> [[nodiscard]] Result<T> read_document(std::string_view text, F&& read)
{
    Reader r(text);
    T value = read(r);
    r.end();
    if (!r.ok())
        return r.error();
    return value;
}

} // namespace kavre::json
