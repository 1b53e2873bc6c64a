#pragma once

#include <string>

namespace kdtest {

// CI sets CI=true.
bool in_ci();

// Called by a fixture whose server could not start, once for each test that asks for it. In CI
// that fails the test (a later skip does not hide it), so a run cannot pass by skipping what needs
// the server; elsewhere the test skips and prints `why`.
void server_unavailable(const std::string& server, const std::string& why);

}  // namespace kdtest
