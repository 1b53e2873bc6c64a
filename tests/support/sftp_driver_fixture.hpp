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
#include <vector>

#include "support/driver_client.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kdtest {

void put(const std::filesystem::path& p, const std::string& bytes,
         std::filesystem::perms mode = std::filesystem::perms(0644));
// A sparse file of `bytes`: quick to make, slow enough to move that a cancel lands mid-way.
void sparse(const std::filesystem::path& p, std::uintmax_t bytes);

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

    // The payloads of `tab`'s transfer events in `direction` ("upload", "download"), in order.
    std::vector<Json> transfer_payloads(const std::string& tab, const std::string& direction);
    // The id of the first of them that moved data ("" after a minute without).
    std::string first_moving_transfer(const std::string& tab, const std::string& direction);
};

}  // namespace kdtest
