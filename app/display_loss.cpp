// Apart from the rest of the window: Xlib's macros (None, Status, Bool) stay out of it.
#include "display_loss.hpp"

#include <gdk/gdkx.h>

#include <cstdlib>

#include "session_store/folder_lock.hpp"

namespace kd {

namespace {

int (*gdk_io_error_handler)(Display*) = nullptr;

int on_display_lost(Display* display) {
    FolderLock::release_all();
    // GDK's own handler says why and ends the process.
    if (gdk_io_error_handler) return gdk_io_error_handler(display);
    std::_Exit(1);
}

}  // namespace

void let_go_when_the_display_is_lost() {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    gdk_io_error_handler = XSetIOErrorHandler(on_display_lost);
}

}  // namespace kd
