#pragma once

#include "support/in_process_app.hpp"
#include "support/sshd_fixture.hpp"

namespace kdtest {

// A vault, `sshd` trusted, and session "s1" connected in tab "t1": what a connected terminal
// tab leaves for the in-process commands. Call under ASSERT_NO_FATAL_FAILURE.
void connect_tab_in_process(AppInFreshHome& a, const SshdFixture& sshd);

}  // namespace kdtest
