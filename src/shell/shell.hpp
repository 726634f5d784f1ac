#pragma once
// The desktop shell: GTK 3, WebKit2GTK 4.1, Ayatana AppIndicator and libnotify. The only code
// of the program that touches them.

namespace kavre {

// Runs the program on the desktop and returns its exit code. GTK thread.
[[nodiscard]] int run_shell(int argc, char** argv);

} // namespace kavre
