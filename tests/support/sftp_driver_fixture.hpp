#pragma once

// A keldarion-driver with an unlocked vault and session "s1" that logs in to the shared sshd,
// and a fresh folder of the test user's own for each test.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "support/driver_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kdtest {

void put(const std::filesystem::path& p, const std::string& bytes,
         std::filesystem::perms mode = std::filesystem::perms(0644));

// The processes the server forked for its connections so far.
std::set<pid_t> connection_processes(const SshdFixture& s);
std::set<pid_t> minus(const std::set<pid_t>& a, const std::set<pid_t>& b);

class SftpDriverTest : public ::testing::Test {
  protected:
    SshdFixture* sshd = nullptr;
    TempDir home;
    std::unique_ptr<DriverClient> d;
    std::filesystem::path dir;  // removed afterwards

    void SetUp() override;
    void TearDown() override;

    void own(const std::filesystem::path& p);
    void connect(const std::string& tab);
    std::string open(const std::string& tab);
    Json call(const std::string& cmd, Json args,
              std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string error(const std::string& cmd, Json args);
};

}  // namespace kdtest
