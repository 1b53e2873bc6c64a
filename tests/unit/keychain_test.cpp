/*
 * Tests the vault-key store backed by the desktop Secret Service against a live keyring. One test
 * takes an entry through read, store, overwrite and clear. The other deletes the keyring's login
 * collection over D-Bus and checks that a later store fails with a message in plain words. Both
 * report that they cannot set up when no Secret Service is reachable.
 */
#include "session_store/keychain.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/fixture_gate.hpp"
#include "support/secret_service.hpp"

namespace {

TEST(SecretServiceStore, EntryLifecycleAgainstRealKeyring) {
    if (!kdtest::SecretService::shared())
        KD_CANNOT_SET_UP("no Secret Service: " << kdtest::SecretService::unavailable_reason());
    auto cs = kd::make_secret_service_store();
    // Clearing first means the test starts with no entry, whatever an earlier run left behind.
    kd::keychain_clear_vault_key(*cs);

    auto missing = kd::keychain_read_vault_key(*cs);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    std::string first = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    ASSERT_TRUE(kd::keychain_store_vault_key(*cs, first));
    EXPECT_TRUE(first.empty()) << "the caller's copy is wiped";
    std::string second = "//////////////////////////////////////////8=";
    // A second store under the same entry must replace the first value rather than add beside it.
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

// A keyring without its login collection: the refusal says so in words. (Each test runs in a
// process of its own, with its own Secret Service, so the deleted collection harms no other.)
TEST(SecretServiceStore, MissingLoginCollectionIsSaidInWords) {
    if (!kdtest::SecretService::shared())
        KD_CANNOT_SET_UP("no Secret Service: " << kdtest::SecretService::unavailable_reason());
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    ASSERT_NE(bus, nullptr) << (e ? e->message : "?");
    // Delete takes no arguments and answers with an object path, hence the "(o)" reply type; the
    // call waits at most 5000 ms.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
        "org.freedesktop.Secret.Collection", "Delete", nullptr, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    // The bus is released before the assertion, so a failed Delete returns without leaking it.
    g_object_unref(bus);
    ASSERT_NE(r, nullptr) << (e ? e->message : "?");
    g_variant_unref(r);

    // The store is made only after the collection is gone, so the store sees the keyring without
    // it.
    auto cs = kd::make_secret_service_store();
    std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto stored = kd::keychain_store_vault_key(*cs, key);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              "the system keyring has no login collection to keep it in, so the password was not "
              "remembered");
}

}  // namespace
