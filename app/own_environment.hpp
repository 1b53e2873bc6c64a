#pragma once

// Variables the program sets in its own environment for its web view, kept from the programs it
// starts (such as the browser opened for a link): those get the environment the user started
// the program with.

#include <gio/gio.h>

#include "gobject_ptr.hpp"

namespace kd {

// Sets `name` unless the user's environment already has it, and remembers that it did. Before
// any thread starts: setenv is not thread-safe.
void set_own_variable(const char* name, const char* value);

// A launch context whose environment leaves out every variable set_own_variable set.
GObjectPtr<GAppLaunchContext> launch_context_without_own_variables();

}  // namespace kd
