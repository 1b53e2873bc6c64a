#pragma once

namespace kd {

struct Shell;

// Creates the web view in s.view: the page's data folders, the "keldarion" scheme serving the
// embedded front end, the message handler of the bridge, the navigation and link policy, the
// trimmed context menu, native file drops and, in automation mode, remote control. Then starts
// loading the page. Main thread only.
void create_web_view(Shell& s);

}  // namespace kd
