// Built outside the unity units (src/CMakeLists.txt): Xlib's macros (Status, None, True, ...)
// would reach the files after it.
#include "shell/x11_errors.hpp"

#include "app/log.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

// XESetWireToError, the wire form of an error and the Display's own range of resource ids.
#include <X11/Xlibint.h>

#include <array>

namespace kavre {

namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// Render's BadPicture, counted from the extension's first error code (render.h).
constexpr int kRenderBadPicture = 1;

XErrorHandler gdk_x_error_handler = nullptr;
// What each hooked error code went through before (Xlib's default lets it on); GTK thread.
std::array<WireToError, 256> earlier_wire_to_error{};

// Hooked: BadWindow, BadDrawable and Render's BadPicture.
const char* error_name(int code)
{
    if (code == BadWindow)
        return "BadWindow";
    if (code == BadDrawable)
        return "BadDrawable";
    return "BadPicture";
}

// Called by Xlib for every error of a hooked code, before the error handler and whatever GDK
// made it. False drops the error. The display is locked: no request may be made here.
Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire)
{
    const XID id = error->resourceid;
    const bool own = id != 0 && (id & ~display->resource_mask) == display->resource_base;
    if (own) {
        log_info("X error dropped: {} of request {} named {:#x}, one of the program's own that "
                 "is gone",
                 error_name(error->error_code), static_cast<int>(error->request_code),
                 static_cast<unsigned long>(id));
        return False;
    }
    const WireToError earlier = earlier_wire_to_error[error->error_code];
    return earlier != nullptr ? earlier(display, error, wire) : True;
}

void hook_error_code(Display* display, int code)
{
    if (code <= 0 || code >= static_cast<int>(earlier_wire_to_error.size()))
        return;
    earlier_wire_to_error[code] = XESetWireToError(display, code, on_wire_error);
}

// In place whenever no GDK trap is pushed: GDK's first push saves it and its last pop puts it
// back.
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
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display) ||
        gdk_x_error_handler != nullptr)
        return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    // Per connection and below every error handler: GDK swaps handlers with XSetErrorHandler at
    // each outermost trap, never these.
    hook_error_code(display, BadWindow);
    hook_error_code(display, BadDrawable);
    int render_opcode = 0;
    int render_event = 0;
    int render_error = 0;
    // A picture GTK drew a window through is freed by the server with the window.
    if (XQueryExtension(display, "RENDER", &render_opcode, &render_event, &render_error))
        hook_error_code(display, render_error + kRenderBadPicture);
    gdk_x_error_handler = XSetErrorHandler(on_x_error);
}

} // namespace kavre
