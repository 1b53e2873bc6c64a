#include "support/fixture_gate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kdtest {

bool in_ci() {
    const char* v = std::getenv("CI");
    if (!v) return false;
    std::string_view s(v);
    return !s.empty() && s != "0" && s != "false";
}

void server_unavailable(const std::string& server, const std::string& why) {
    // A fatal failure, so that a fixture's SetUp that then skips does not run the test body.
    if (in_ci()) [&] { FAIL() << server << " did not start (CI may not skip it): " << why; }();
}

}  // namespace kdtest
