#pragma once

namespace kd {

// GDK ends the process with _exit when its X display goes (the X server ended, as at the end
// of a desktop session): no exit handler runs then, so the data folder is let go first. Call
// once the display is open.
void let_go_when_the_display_is_lost();

}  // namespace kd
