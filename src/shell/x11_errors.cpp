// Built outside the unity units (src/CMakeLists.txt): Xlib's macros (Status, None, True, ...)
// would reach the files after it.
#include "shell/x11_errors.hpp"

#include "app/log.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace kavre {

namespace {

XErrorHandler gdk_x_error_handler = nullptr;

// How long after a window is destroyed from outside every X error is ignored: the requests GTK
// had on their way for it come back within a fraction of a second.
constexpr guint kGoneWindowSeconds = 5;

int on_x_error(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
        log_info("X error dropped: request {} named a window that is gone",
                 static_cast<int>(error->request_code));
        return 0;
    }
    return gdk_x_error_handler != nullptr ? gdk_x_error_handler(display, error) : 0;
}

} // namespace

void tolerate_gone_windows()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || gdk_x_error_handler != nullptr)
        return;
    gdk_x_error_handler = XSetErrorHandler(on_x_error);
}

void ride_out_gone_window()
{
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return;
    // While one of GDK's own traps is pushed, GDK's handler stands in for the one above and
    // ends the program on an error outside the trap: a trap of this window's own covers that.
    gdk_x11_display_error_trap_push(display);
    g_timeout_add_seconds(
        kGoneWindowSeconds,
        [](gpointer data) -> gboolean {
            gdk_x11_display_error_trap_pop_ignored(static_cast<GdkDisplay*>(data));
            return G_SOURCE_REMOVE;
        },
        display);
}

} // namespace kavre
