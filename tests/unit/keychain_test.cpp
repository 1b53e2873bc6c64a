#include "session_store/keychain.hpp"

#include <gtest/gtest.h>

#include "support/fixture_gate.hpp"
#include "support/secret_service.hpp"

namespace {

TEST(SecretServiceStore, EntryLifecycleAgainstRealKeyring) {
    if (!kdtest::SecretService::shared())
        KD_CANNOT_SET_UP("no Secret Service: " << kdtest::SecretService::unavailable_reason());
    auto cs = kd::make_secret_service_store();
    kd::keychain_clear_vault_key(*cs);

    auto missing = kd::keychain_read_vault_key(*cs);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    std::string first = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    ASSERT_TRUE(kd::keychain_store_vault_key(*cs, first));
    EXPECT_TRUE(first.empty()) << "the caller's copy is wiped";
    std::string second = "//////////////////////////////////////////8=";
    ASSERT_TRUE(kd::keychain_store_vault_key(*cs, second));

    auto got = kd::keychain_read_vault_key(*cs);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, "//////////////////////////////////////////8=")
        << "a second write replaces the value";

    kd::keychain_clear_vault_key(*cs);
    auto gone = kd::keychain_read_vault_key(*cs);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    kd::keychain_clear_vault_key(*cs);  // a missing entry is no failure
}

}  // namespace
