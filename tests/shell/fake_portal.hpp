#pragma once
// A Settings portal on the test's session bus that answers org.freedesktop.appearance
// color-scheme and sends SettingChanged on request, on a thread of its own.

#include <cstdint>
#include <memory>

namespace kavre::test {

class FakeSettingsPortal {
public:
    // Owns org.freedesktop.portal.Desktop; throws when it can't get the name.
    explicit FakeSettingsPortal(std::uint32_t scheme);
    ~FakeSettingsPortal();
    FakeSettingsPortal(const FakeSettingsPortal&) = delete;
    FakeSettingsPortal& operator=(const FakeSettingsPortal&) = delete;

    // Answers `scheme` from now on and signals the change (1 dark, 2 light, 0 none).
    void change(std::uint32_t scheme);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kavre::test
