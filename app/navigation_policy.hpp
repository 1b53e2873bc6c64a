#pragma once

namespace kd {

struct Shell;

// What the page in s.view may do: navigate only within the app (links leave through the
// desktop's handler, never as a second window), download nothing, be granted no permission,
// and show a context menu of editing items only.
void connect_navigation_policy(Shell& s);

}  // namespace kd
