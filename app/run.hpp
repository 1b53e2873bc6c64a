#pragma once

namespace kd {

// The program's start: assembles the states and the dispatcher, builds the application
// context, then hands control to the window's event loop. Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kd
