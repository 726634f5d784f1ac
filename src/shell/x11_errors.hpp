#pragma once
// X errors about windows another client destroyed, which GDK would end the program for.

namespace kavre {

// GTK thread, once GTK has opened its display and before any window exists. Does nothing off
// X11. For the display connection's whole life:
// - An error that names a resource of the program's own (an id of this connection) that is gone
//   (a window, a drawable, a pixmap, a GC, a Render picture, an XFixes region, a Damage object:
//   those made on a window that was destroyed are never made) is logged and dropped before any
//   error handler sees it, whichever handler is in place. A window destroyed from outside leaves
//   the requests already on their way for it, and while one of GDK's error traps is pushed GDK's
//   own handler ends the program on any error outside that trap; a trap pushed after the destroy
//   covers none of those requests.
// - With no GDK trap pushed, BadWindow and BadDrawable about another client's window (gone)
//   are dropped as well; every other error goes to GDK's handler.
void tolerate_gone_windows();

} // namespace kavre
