#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sshd_fixture.hpp"

namespace kdtest {

struct AppInFreshHome;

// A session record for `save_session_cmd` that logs in to `sshd` as its test user with the
// authorised Ed25519 key.
nlohmann::json key_session(const SshdFixture& sshd, const std::string& id);

// A vault, `sshd` trusted, and session "s1" connected in tab "t1": what a connected terminal
// tab leaves for the in-process commands. Call under ASSERT_NO_FATAL_FAILURE.
void connect_tab_in_process(AppInFreshHome& a, const SshdFixture& sshd);

}  // namespace kdtest
