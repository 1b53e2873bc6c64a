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

// For a test that cannot set up what it needs (a server, root, a mount): in CI it fails with
// `why`, so a run cannot pass by skipping; elsewhere it skips and says why. Returns from the
// test either way. `why` is streamed: KD_CANNOT_SET_UP("no sshd: " << reason).
#define KD_CANNOT_SET_UP(why)                                        \
    do {                                                             \
        if (::kdtest::in_ci()) {                                     \
            FAIL() << "cannot set up (CI may not skip it): " << why; \
        }                                                            \
        GTEST_SKIP() << why;                                         \
    } while (0)
