#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sshd_fixture.hpp"

namespace kdtest {

// A session record for `save_session_cmd` that logs in to `sshd` as its test user with the
// authorised Ed25519 key.
nlohmann::json key_session(const SshdFixture& sshd, const std::string& id);

}  // namespace kdtest
