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

// The errors of an id that names nothing, by the kind of resource. A window destroyed from outside
// takes its subwindows and the Render pictures drawn through it along, and what GTK and cairo then
// make on it (pixmaps, GCs, pictures, regions, damage) is never made, so every later use of those
// ids fails too.
struct GoneKind {
    const char* extension; // nullptr: the core protocol
    int code;              // the error code, from the extension's first error
    const char* name;
};
constexpr std::array<GoneKind, 7> kGoneKinds{{
    {nullptr, BadWindow, "BadWindow"},
    {nullptr, BadPixmap, "BadPixmap"},
    {nullptr, BadDrawable, "BadDrawable"},
    {nullptr, BadGC, "BadGC"},
    {"RENDER", 1, "BadPicture"}, // render.h
    {"XFIXES", 0, "BadRegion"},  // xfixeswire.h
    {"DAMAGE", 0, "BadDamage"},  // damagewire.h
}};

XErrorHandler gdk_x_error_handler = nullptr;
// What each hooked error code went through before (Xlib's default lets it on), and its name.
// Written before any error can come, on the GTK thread; read there.
std::array<WireToError, 256> earlier_wire_to_error{};
std::array<const char*, 256> hooked_names{};

// Called by Xlib for every error of a hooked code, before the error handler and whatever GDK
// made it. False drops the error. The display is locked: no request may be made here.
Bool on_wire_error(Display* display, XErrorEvent* error, xError* wire)
{
    const XID id = error->resourceid;
    const bool own = id != 0 && (id & ~display->resource_mask) == display->resource_base;
    if (own) {
        log_info("X error dropped: {} of request {}.{} named {:#x}, one of the program's own that "
                 "is gone",
                 hooked_names[error->error_code], static_cast<int>(error->request_code),
                 static_cast<int>(error->minor_code), static_cast<unsigned long>(id));
        return False;
    }
    const WireToError earlier = earlier_wire_to_error[error->error_code];
    return earlier != nullptr ? earlier(display, error, wire) : True;
}

void hook_error_code(Display* display, const GoneKind& kind)
{
    int code = kind.code;
    if (kind.extension != nullptr) {
        int opcode = 0;
        int first_event = 0;
        int first_error = 0;
        if (!XQueryExtension(display, kind.extension, &opcode, &first_event, &first_error))
            return;
        code += first_error;
    }
    if (code <= 0 || code >= static_cast<int>(earlier_wire_to_error.size()))
        return;
    hooked_names[code] = kind.name;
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
    for (const GoneKind& kind : kGoneKinds)
        hook_error_code(display, kind);
    gdk_x_error_handler = XSetErrorHandler(on_x_error);
}

} // namespace kavre
