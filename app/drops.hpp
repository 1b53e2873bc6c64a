#pragma once

namespace kd {

struct Shell;

// Native file drops on s.view: files dragged in from outside the program light the page's
// drop targets ("keldarion://file-drag") and, once dropped, are granted to the page and
// handed to it ("keldarion://file-drop").
void connect_file_drops(Shell& s);

}  // namespace kd
