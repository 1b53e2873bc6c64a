/*
 * Wraps OpenSSL and Argon2 for the vault. Keys come from a password through Argon2id, or for old
 * vaults from one SHA-256 over salt then password. Secrets travel as AES-256-GCM tokens laid out
 * as base64 of nonce, ciphertext and tag, and verifiers check a key against a stored token.
 * VaultKey and SecretString wipe their bytes with OPENSSL_cleanse when destroyed and when moved
 * from, and temporary digests and plaintext buffers are wiped the same way. Failures come back as
 * Result or CryptoResult values; only a failing SHA-256 context throws.
 */
#include "crypto/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/base64.hpp"
#include "core/c_deleter.hpp"

namespace kd {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CDeleter<&EVP_CIPHER_CTX_free>>;

// Argon2 cost parameters handed straight to argon2id_hash_raw: memory in KiB, passes and lanes.
// Changing any of them changes every derived key, so vaults made before would no longer open.
constexpr std::uint32_t kArgonMemoryKiB = 65536;
constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonLanes = 1;

// Takes the oldest queued OpenSSL error, then clears the whole queue so a later call does not
// report a stale entry; ERR_error_string_n cuts the text to the 256-byte buffer.
std::string openssl_error_text() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Views the characters as bytes for the C APIs without copying; the pointer is valid only as long
// as the viewed text.
const std::uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, CDeleter<&EVP_MD_CTX_free>>;

// SHA-256 over the concatenation of two byte ranges.
std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) {
    std::array<std::uint8_t, 32> digest{};
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    // Any failing step throws instead of returning, so legacy_derive_key and sha256_hex need no
    // error path; an empty second range still hashes correctly, which sha256_hex relies on.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
        throw std::runtime_error("SHA-256 unavailable");  // a broken libcrypto, not user input
    return digest;
}

// A buffer for secret bytes that is wiped when released.
struct WipedBuffer {
    // Sized once at construction and never resized, so the destructor's cleanse covers every byte
    // that was written.
    std::vector<std::uint8_t> v;
    explicit WipedBuffer(std::size_t n) : v(n) {}
    ~WipedBuffer() { OPENSSL_cleanse(v.data(), v.size()); }
};

}  // namespace

// ---- VaultKey / SecretString ------------------------------------------------------------

VaultKey::VaultKey(std::span<const std::uint8_t, kKeyLen> bytes) noexcept {
    // The span's fixed extent guarantees exactly kKeyLen source bytes, so the copy cannot overrun
    // either side.
    std::memcpy(bytes_.data(), bytes.data(), kKeyLen);
}

// Copies the array, then zeroes the source, so a moved-from key holds 32 zero bytes.
VaultKey::VaultKey(VaultKey&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }

VaultKey& VaultKey::operator=(const VaultKey& o) noexcept {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
}

// Without the self-check, moving a key into itself would copy and then wipe its own bytes, leaving
// it zeroed.
VaultKey& VaultKey::operator=(VaultKey&& o) noexcept {
    if (this != &o) {
        bytes_ = o.bytes_;
        o.wipe();
    }
    return *this;
}

VaultKey::~VaultKey() { wipe(); }

void VaultKey::wipe() noexcept { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// CRYPTO_memcmp reads all 32 bytes without stopping early, so timing does not show where two keys
// first differ.
bool VaultKey::equals(const VaultKey& o) const noexcept {
    return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), kKeyLen) == 0;
}

void wipe_string(std::string& s) noexcept {
    // The whole capacity: an earlier, longer content may linger past size().
    if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

// Moving a std::string can leave characters in the source (a short text is copied out of its
// inline buffer), so the source is wiped after the move.
SecretString::SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }

// Wipes this object's current secret before taking the other's, then wipes the source, so neither
// the old nor the moved-from contents survive.
SecretString& SecretString::operator=(SecretString&& o) noexcept {
    if (this != &o) {
        wipe();
        s_ = std::move(o.s_);
        o.wipe();
    }
    return *this;
}

void SecretString::wipe() noexcept { wipe_string(s_); }

// ---- Errors -----------------------------------------------------------------------------

std::string CryptoError::text() const {
    // Prefixes the detail with the kind's label; the trailing return covers a value outside the
    // four enumerators.
    switch (kind) {
        case CryptoErrorKind::Encryption:
            return "Encryption failed: " + detail;
        case CryptoErrorKind::Decryption:
            return "Decryption failed: " + detail;
        case CryptoErrorKind::Base64:
            return "Base64 decode error: " + detail;
        case CryptoErrorKind::InvalidData:
            return "Invalid data: " + detail;
    }
    return detail;
}

// ---- Randomness -------------------------------------------------------------------------

Result<void> random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so a larger request is refused instead of being cut short by
    // the cast.
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return err(std::string("Random source failed: request too large"));
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        // A failed fill is zeroed, so partial output is never left looking like random bytes.
        OPENSSL_cleanse(out.data(), out.size());
        return err("Random source failed: " + openssl_error_text());
    }
    return {};
}

// kSaltLen is 32, so each call asks RAND_bytes for 32 bytes; a failure passes random_bytes's text
// through unchanged.
Result<std::array<std::uint8_t, kSaltLen>> new_salt() {
    std::array<std::uint8_t, kSaltLen> salt{};
    if (auto r = random_bytes(salt); !r) return err(r.error());
    return salt;
}

// ---- Key derivation ---------------------------------------------------------------------

Result<VaultKey> derive_key(std::string_view password, std::span<const std::uint8_t> salt) {
    // argon2id_hash_raw takes 32-bit lengths; a longer input gets Argon2's own too-long message
    // before a conversion could truncate it.
    if (password.size() > std::numeric_limits<std::uint32_t>::max() ||
        salt.size() > std::numeric_limits<std::uint32_t>::max())
        return err(std::string("Argon2 hash failed: ") + argon2_error_message(ARGON2_PWD_TOO_LONG));
    // The key starts zeroed and Argon2 writes its 32 bytes straight into it, so there is no
    // intermediate buffer to wipe.
    VaultKey key;
    int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(),
                               password.size(), salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return err(std::string("Argon2 hash failed: ") + argon2_error_message(rc));
    return key;
}

// Salt first, then password; swapping them would give different keys for old vaults. The 32-byte
// digest matches kKeyLen for the fixed-extent span, and the stack copy is wiped once the key holds
// it.
VaultKey legacy_derive_key(std::string_view password, std::span<const std::uint8_t> salt) {
    auto digest = sha256_of(salt, std::span(bytes_of(password), password.size()));
    VaultKey key{std::span<const std::uint8_t, kKeyLen>(digest)};
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

Result<VaultKey> derive_key_async(std::string_view password, std::span<const std::uint8_t> salt) {
    // Runs the derivation inline on the calling thread and only prefixes the error text.
    auto r = derive_key(password, salt);
    if (!r) return err("KDF task failed: " + r.error());
    return r;
}

Result<VaultKey> legacy_derive_key_async(std::string_view password,
                                         std::span<const std::uint8_t> salt) {
    // Returns the key directly; the only failure is the exception sha256_of throws.
    return legacy_derive_key(password, salt);
}

// ---- AES-256-GCM ------------------------------------------------------------------------

CryptoResult<std::string> encrypt(std::string_view plaintext, const VaultKey& key) {
    auto fail = [](std::string why) {
        return tl::unexpected(CryptoError{CryptoErrorKind::Encryption, std::move(why)});
    };
    // The whole nonce, ciphertext and tag buffer must fit in an int for the EVP calls: with 12 +
    // 16 bytes of overhead the plaintext may be at most INT_MAX - 28 bytes.
    if (plaintext.size() >
        static_cast<std::size_t>(std::numeric_limits<int>::max()) - kNonceLen - kTagLen)
        return fail("plaintext too long");

    // One buffer in output order: the 12-byte nonce, then the ciphertext (as long as the plaintext
    // in GCM), then the 16-byte tag.
    std::vector<std::uint8_t> out(kNonceLen + plaintext.size() + kTagLen);
    if (auto r = random_bytes(std::span(out.data(), kNonceLen)); !r) return fail(r.error());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The cipher is chosen first, then the IV length is set to 12, and only then are key and nonce
    // loaded, because the nonce length must be known before the nonce is set.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1)
        return fail("cipher error");
    std::uint8_t* ct = out.data() + kNonceLen;
    // An empty plaintext skips the update and leaves len at 0, so Final writes at the ciphertext's
    // start and GCM still produces a tag over nothing.
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, bytes_of(plaintext),
                                                static_cast<int>(plaintext.size())) != 1)
        return fail("cipher error");
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            out.data() + kNonceLen + plaintext.size()) != 1)
        return fail("cipher error");
    // Empties OpenSSL's error queue so a later openssl_error_text does not pick up anything left
    // from this call.
    ERR_clear_error();
    return base64_encode(std::span<const std::uint8_t>(out));
}

CryptoResult<SecretString> decrypt(std::string_view encrypted, const VaultKey& key) {
    auto fail = [](CryptoErrorKind k, std::string why) {
        return tl::unexpected(CryptoError{k, std::move(why)});
    };
    auto raw = base64_decode_bytes(encrypted);
    if (!raw) return fail(CryptoErrorKind::Base64, raw.error());
    const std::vector<std::uint8_t>& data = *raw;
    // 28 bytes (12-byte nonce plus 16-byte tag) is the smallest token, that of an empty plaintext;
    // anything shorter cannot be split.
    if (data.size() < kNonceLen + kTagLen)
        return fail(CryptoErrorKind::InvalidData, "Encrypted data too short");
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(CryptoErrorKind::InvalidData, "Encrypted data too long");

    // 40 decoded bytes give ct_len 12: nonce at 0–11, ciphertext at 12–23, tag at 24–39.
    const std::size_t ct_len = data.size() - kNonceLen - kTagLen;
    // One spare byte keeps the buffer non-empty, so its data pointer is usable even when ct_len is
    // zero.
    WipedBuffer plain(ct_len + 1);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int fin = 0;
    // The chain stops at the first failing call; the tag is set only after all ciphertext is fed,
    // and DecryptFinal is the step that checks it, so a wrong key or an altered byte ends there
    // with ok false.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), data.data()) == 1 &&
        (ct_len == 0 || EVP_DecryptUpdate(ctx.get(), plain.v.data(), &len, data.data() + kNonceLen,
                                          static_cast<int>(ct_len)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                            const_cast<std::uint8_t*>(data.data() + kNonceLen + ct_len)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.v.data() + len, &fin) == 1;
    ERR_clear_error();
    // Every failure, including a missing context, is reported with the same text.
    if (!ok) return fail(CryptoErrorKind::Decryption, "authentication failed");

    // Plaintext is read only after the tag has verified; UTF-8 is checked last, so invalid text
    // under the right key is still a decryption error.
    std::string_view view(reinterpret_cast<const char*>(plain.v.data()), ct_len);
    if (auto bad = utf8_error(view))
        return fail(CryptoErrorKind::Decryption, "Invalid UTF-8: " + *bad);
    // The temporary string is moved into SecretString, whose constructor wipes the source; plain's
    // buffer is wiped by WipedBuffer.
    return SecretString(std::string(view));
}

// ---- Verifiers --------------------------------------------------------------------------

bool verify_token(std::string_view token, const VaultKey& key) {
    // Any decryption failure (bad base64, wrong key, tampering) gives false, never an error.
    auto plain = decrypt(token, key);
    if (!plain) return false;
    // The length test comes first, so CRYPTO_memcmp always compares exactly the marker's 28 bytes.
    return plain->size() == kVerificationMarker.size() &&
           CRYPTO_memcmp(plain->str().data(), kVerificationMarker.data(),
                         kVerificationMarker.size()) == 0;
}

std::string legacy_verification_token(const VaultKey& key) {
    // Key first, then label: the order old vaults' verifiers were made in.
    auto digest = sha256_of(key.bytes(), std::span(bytes_of(kLegacyVerificationLabel),
                                                   kLegacyVerificationLabel.size()));
    return base64_encode(std::span<const std::uint8_t>(digest));
}

// OR-ing the XOR of every byte pair into acc, rather than returning at the first mismatch, keeps
// the time independent of the position; only the length test returns early.
bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return acc == 0;
}

// Each digest byte becomes two digits, high nibble first: byte 0xA5 gives "a5", so 32 bytes give
// 64 characters. The empty second range makes this the hash of data alone.
std::string sha256_hex(std::string_view data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : sha256_of(std::span(bytes_of(data), data.size()), {})) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace kd
