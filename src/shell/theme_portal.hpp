#pragma once
// The desktop's light or dark preference for the page's "system" theme: WebKitGTK follows
// GTK's gtk-application-prefer-dark-theme, which this sets from the Settings portal.

namespace kavre {

// Reads org.freedesktop.appearance color-scheme from the Settings portal and follows its
// SettingChanged signal: 1 (prefer dark) sets GTK's prefer-dark value, 2 (prefer light) clears
// it, 0 (no preference) puts back GTK's own value. Without a portal nothing changes. GTK
// thread, after gtk_init; never waits on the bus.
void follow_desktop_color_scheme();

} // namespace kavre
