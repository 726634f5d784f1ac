#pragma once
// Compact ids for short keys, looked up without a string made for each.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavre::moments_detail {

// Compact ids for keys (authors, words): the keys' bytes end to end in one buffer, found through
// an open-addressing table, so that a new key costs no allocation of its own.
class KeyTable {
public:
    // The id of `key`, the next one (size()) when it is new.
    [[nodiscard]] std::uint32_t id_of(std::string_view key)
    {
        const auto hash = static_cast<std::uint32_t>(hash_of(key) >> 32);
        if (!slots_.empty()) {
            const std::size_t mask = slots_.size() - 1;
            for (std::size_t i = hash & mask; slots_[i].id != kEmpty; i = (i + 1) & mask)
                if (slots_[i].hash == hash && same(this->key(slots_[i].id), key))
                    return slots_[i].id;
        }
        return add(key, hash);
    }
    [[nodiscard]] std::string_view key(std::uint32_t id) const
    {
        return std::string_view(bytes_).substr(spans_[id].first, spans_[id].second);
    }
    [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(spans_.size()); }
    void clear();

private:
    struct Slot {
        std::uint32_t id;
        std::uint32_t hash;
    };
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

    static std::uint64_t load8(const char* p)
    {
        std::uint64_t v = 0;
        std::memcpy(&v, p, 8);
        return v;
    }
    // The bytes of a key under eight bytes long, in one number.
    static std::uint64_t short_key(const char* p, std::size_t n)
    {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        return v;
    }
    // A quick hash of a key, eight bytes at a time, the last eight overlapping the ones before.
    static std::uint64_t hash_of(std::string_view key)
    {
        const std::size_t n = key.size();
        std::uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
        auto mix = [&](std::uint64_t w) {
            h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        };
        if (n < 8) {
            mix(short_key(key.data(), n));
        } else {
            for (std::size_t i = 0; i + 8 <= n; i += 8)
                mix(load8(key.data() + i));
            if (n % 8 != 0)
                mix(load8(key.data() + n - 8));
        }
        h *= 0x94D049BB133111EBull;
        return h ^ (h >> 29);
    }
    // Whether two keys are the same, eight bytes at a time.
    static bool same(std::string_view a, std::string_view b)
    {
        const std::size_t n = a.size();
        if (n != b.size())
            return false;
        if (n < 8)
            return short_key(a.data(), n) == short_key(b.data(), n);
        std::uint64_t diff = load8(a.data() + n - 8) ^ load8(b.data() + n - 8);
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            diff |= load8(a.data() + i) ^ load8(b.data() + i);
        return diff == 0;
    }
    // Adds `key`, new, with its hash; gives its id.
    std::uint32_t add(std::string_view key, std::uint32_t hash);
    void grow();

    std::string bytes_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_; // offset and size in bytes_, by id
    std::vector<Slot> slots_;
};

} // namespace kavre::moments_detail
