// Built outside the unity units (src/CMakeLists.txt): Xlib's macros (Status, None, True, ...)
// would reach the files after it.
#include "shell/x11_errors.hpp"

#include "app/log.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace kavre {

namespace {

XErrorHandler gdk_x_error_handler = nullptr;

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

} // namespace kavre
