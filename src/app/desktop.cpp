#include "app/desktop.hpp"

#include "app/log.hpp"
#include "app/settings.hpp"

namespace kavre {

namespace {

class NullDesktop final : public Desktop {
public:
    void emit(std::string_view, std::string) override {}
    Status show_notification(const std::string&, const std::string&) override { return {}; }
};

}  // namespace

Desktop& null_desktop()
{
    static NullDesktop desktop;
    return desktop;
}

void notify(Desktop& desktop, const SettingsStore& settings, const std::string& title,
            const std::string& body)
{
    if (!settings.snapshot().notifications)
        return;
    if (auto st = desktop.show_notification(title, body); !st)
        log_warn("notification failed: {}", st.error().full_text());
}

}  // namespace kavre
