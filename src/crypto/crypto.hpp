#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "core/result.hpp"
#include "core/utf8.hpp"  // utf8_error, used by the decryption and the store readers

namespace kd {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSaltLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

// A 32-byte key that wipes itself when released. Moves leave the source zeroed.
class VaultKey {
  public:
    VaultKey() noexcept { bytes_.fill(0); }
    explicit VaultKey(std::span<const std::uint8_t, kKeyLen> bytes) noexcept;
    VaultKey(const VaultKey& o) noexcept : bytes_(o.bytes_) {}
    VaultKey(VaultKey&& o) noexcept;
    VaultKey& operator=(const VaultKey& o) noexcept;
    VaultKey& operator=(VaultKey&& o) noexcept;
    ~VaultKey();

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return kKeyLen; }
    std::span<const std::uint8_t, kKeyLen> bytes() const noexcept { return bytes_; }
    void wipe() noexcept;
    // Constant time.
    bool equals(const VaultKey& o) const noexcept;

  private:
    std::array<std::uint8_t, kKeyLen> bytes_;
};

// Overwrites a string's whole buffer with zeros and empties it.
void wipe_string(std::string& s) noexcept;

// A text holding a secret (a password, a decrypted credential); wiped over its whole
// capacity when released. Not copyable, so no stray copies are left behind.
class SecretString {
  public:
    SecretString() = default;
    // A short text lives inside the string object itself and a move copies it: the source
    // is wiped too.
    explicit SecretString(std::string&& s) noexcept : s_(std::move(s)) { wipe_string(s); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& o) noexcept;
    SecretString& operator=(SecretString&& o) noexcept;
    ~SecretString() { wipe(); }

    const std::string& str() const noexcept { return s_; }
    std::string_view view() const noexcept { return s_; }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    void wipe() noexcept;

  private:
    std::string s_;
};

enum class CryptoErrorKind { Encryption, Decryption, Base64, InvalidData };

struct CryptoError {
    CryptoErrorKind kind;
    std::string detail;
    // "Encryption failed: {}", "Decryption failed: {}", "Base64 decode error: {}",
    // "Invalid data: {}".
    std::string text() const;
};

template <class T>
using CryptoResult = tl::expected<T, CryptoError>;

// Fills `out` from the system's random source; the error names the failure. Callers never
// use a buffer that this did not fill.
Result<void> random_bytes(std::span<std::uint8_t> out);
Result<std::array<std::uint8_t, kSaltLen>> new_salt();

// Argon2id v0x13, 64 MiB, 3 passes, 1 lane, 32-byte output. Fails only outside Argon2's
// ranges (salt under 8 bytes) with "Argon2 hash failed: {}".
Result<VaultKey> derive_key(std::string_view password, std::span<const std::uint8_t> salt);
// Old vaults: SHA-256(salt || password).
VaultKey legacy_derive_key(std::string_view password, std::span<const std::uint8_t> salt);

// The derivations as the store commands call them; blocking work runs on the calling task's
// own thread in this runtime. Errors: "KDF task failed: {}" / "Legacy KDF task failed: {}".
Result<VaultKey> derive_key_async(std::string_view password, std::span<const std::uint8_t> salt);
Result<VaultKey> legacy_derive_key_async(std::string_view password,
                                         std::span<const std::uint8_t> salt);

// AES-256-GCM, fresh 12-byte nonce, no associated data; base64(nonce || ciphertext || tag).
CryptoResult<std::string> encrypt(std::string_view plaintext, const VaultKey& key);
// The checks in order: base64, length (at least 28 bytes), tag, UTF-8.
CryptoResult<SecretString> decrypt(std::string_view encrypted, const VaultKey& key);

// The fixed verifier texts.
inline constexpr std::string_view kVerificationMarker = "keldarion-vault-verification";  // 28 bytes
inline constexpr std::string_view kLegacyVerificationLabel =
    "keldarion-legacy-password-verify";  // 32 bytes

// True when `token` is the verification marker encrypted under `key`. Never fails.
bool verify_token(std::string_view token, const VaultKey& key);
// base64(SHA-256(key || legacy label)), the verifier of old vaults.
std::string legacy_verification_token(const VaultKey& key);
// Equal lengths and equal bytes, in time independent of where they differ.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

// SHA-256 of `data` as 64 lower-case hexadecimal digits (as sha256sum prints it).
std::string sha256_hex(std::string_view data);

}  // namespace kd
