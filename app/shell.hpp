#pragma once

#include <functional>
#include <string>

#include "app_context.hpp"
#include "bridge.hpp"

namespace kd {

class Dispatcher;
class Runtime;

struct ShellOptions {
    bool automation = false;
    // A new page replaces one that may have had terminal tabs: they end, since tab ids belong
    // to the page that made them and the new one cannot reach them.
    std::function<void()> page_replaced;
    // Where a second start on the same data folder knocks to bring this window to the front;
    // empty: nobody knocks.
    std::string raise_socket;
};

// Ends a start that cannot go on (exit `status`): `why` goes to standard error and, where a
// display opens, into a message dialog that waits for the user, since a window started from the
// desktop has nobody reading its standard error.
[[noreturn]] void refuse_to_start(const std::string& why, int status);

// The end of the user's session (SIGTERM, SIGHUP) or an interrupt ends the program as closing
// the window does, letting go of the data folder. Installed before the folder is taken, so no
// moment of the start ends without it; a signal before the event loop runs ends the program
// as soon as the loop (or a refusal's dialog) runs.
void end_on_signals();

// Opens the window "main" and runs the event loop; the process ends inside the loop (exit 0
// when the window closes, 101 when the shell cannot start).
[[noreturn]] void run_shell(int argc, char** argv, const AppContext& ctx, Dispatcher& dispatcher,
                            Runtime& rt, Bridge& bridge, ShellOptions options);

}  // namespace kd
