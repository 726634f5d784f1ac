#pragma once
// X errors about a window that no longer exists, which GDK would end the program for.

namespace kavre {

// GTK thread, once GTK has opened its display: from then on an X error about a window or a
// drawable that is gone (a window destroyed from outside leaves requests on their way that name
// it) is logged and dropped; every other error goes to GDK's own handler. Does nothing off X11.
void tolerate_gone_windows();

} // namespace kavre
