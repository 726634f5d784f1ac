/*
 * Adds the keys id_of didn't find, and grows or empties the table it probes.
 */
#include "moments/key_table.hpp"

namespace kavre::moments_detail {

std::uint32_t KeyTable::add(std::string_view key, std::uint32_t hash)
{
    // Keeps some slots empty so that probes end: at 64 slots, the 49th key doubles them.
    if ((spans_.size() + 1) * 4 > slots_.size() * 3)
        grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].id != kEmpty)
        i = (i + 1) & mask;
    // size() is the new key's id only until spans_ grows.
    slots_[i] = {size(), hash};
    spans_.emplace_back(bytes_.size(), key.size());
    bytes_.append(key);
    return slots_[i].id;
}

void KeyTable::grow()
{
    // Always a power of two, as the masks need.
    std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2, Slot{kEmpty, 0});
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& slot : slots_) {
        if (slot.id == kEmpty)
            continue;
        std::size_t i = slot.hash & mask;
        while (bigger[i].id != kEmpty)
            i = (i + 1) & mask;
        bigger[i] = slot;
    }
    slots_.swap(bigger);
}

void KeyTable::clear()
{
    bytes_.clear();
    spans_.clear();
    // With no slots left, the next add starts again at 64.
    slots_.clear();
}

} // namespace kavre::moments_detail
