#pragma once
// X errors about a window that no longer exists, which GDK would end the program for.

namespace kavre {

// GTK thread, once GTK has opened its display: from then on an X error about a window or a
// drawable that is gone (a window destroyed from outside leaves requests on their way that name
// it) is logged and dropped; every other error goes to GDK's own handler. Does nothing off X11.
void tolerate_gone_windows();

// GTK thread: for a few seconds after a window is destroyed from outside, every X error is
// ignored, including those that come in while GDK has a trap of its own pushed. Does nothing off
// X11.
void ride_out_gone_window();

} // namespace kavre
