/*
 * Records each variable it actually set, so launch contexts strip exactly those and keep any value
 * the user already had.
 */
#include "own_environment.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace kd {

namespace {

std::vector<std::string>& own_names() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;  // the user's own value stands, and is passed on
    // The name is remembered only when setenv succeeds.
    if (setenv(name, value, 0) == 0) own_names().emplace_back(name);
}

GObjectPtr<GAppLaunchContext> launch_context_without_own_variables() {
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    for (const auto& name : own_names()) g_app_launch_context_unsetenv(context.get(), name.c_str());
    return context;
}

}  // namespace kd
