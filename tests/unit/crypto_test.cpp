/*
 * Checks the vault crypto helpers against computations made with OpenSSL and the argon2 reference
 * library, not with the code under test. Tokens are base64 of a 12-byte nonce, the AES-256-GCM
 * ciphertext and a 16-byte tag. Keys are 32-byte Argon2id outputs, and legacy keys and verifiers
 * are SHA-256 digests. It also pins the exact error texts of decrypt, strict base64 decoding and
 * UTF-8 checking, and how trimming reads stray bytes. Tokens are exchanged in both directions so
 * that each side must open what the other sealed.
 */
#include "crypto/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "session_store/session_store.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Independent of the code under test: OpenSSL's own base64, GCM and SHA-256, and the
// argon2 reference call with every parameter spelled out.
Bytes ossl_b64_decode(const std::string& text) {
    // EVP_DecodeBlock writes 3 bytes per 4 symbols and counts '=' padding as zero bytes, so the
    // trailing '=' count is taken off afterwards. For example, "QQ==" decodes to n = 3, minus 2
    // pads, leaving 1 byte.
    Bytes out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << text;
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string ossl_b64_encode(const Bytes& b) {
    // EVP_EncodeBlock writes 4 symbols per started 3-byte group plus a closing NUL, hence the +1.
    // The resize to the returned count drops that NUL. For example, 28 bytes give 4 * 10 = 40
    // symbols.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                            static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Uses Argon2id version 0x13 with 3 passes, 65536 KiB of memory, one lane and one thread, giving a
// 32-byte output. derive_key_async must match it byte for byte.
Bytes argon2id_ref(const std::string& password, const Bytes& salt) {
    Bytes key(32);
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = 32;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = 3;
    ctx.m_cost = 65536;
    ctx.lanes = 1;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    EXPECT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    return key;
}

// Returns nullopt when the tag does not verify.
std::optional<Bytes> gcm_open(const Bytes& key, const Bytes& blob) {
    // 28 bytes is the 12-byte nonce plus the 16-byte tag, so a shorter blob cannot hold both. The
    // spare byte in `out` keeps the buffer non-empty when the ciphertext is empty.
    if (blob.size() < 28) return std::nullopt;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(blob.size() - 28 + 1);
    int len = 0, fin = 0;
    // The expected tag is set after the ciphertext is fed, and EVP_DecryptFinal_ex fails when the
    // tag does not match, giving nullopt.
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) == 1 &&
              EVP_DecryptUpdate(c, out.data(), &len, blob.data() + 12,
                                static_cast<int>(blob.size() - 28)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                                  const_cast<std::uint8_t*>(blob.data() + blob.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(c, out.data() + len, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    out.resize(blob.size() - 28);
    return out;
}

// Builds the same nonce, ciphertext and tag layout as the code under test, with the nonce chosen
// by the caller so a test can seal under a fixed one.
Bytes gcm_seal(const Bytes& key, const Bytes& nonce, const std::string& plain) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(nonce);
    out.resize(12 + plain.size() + 16);
    int len = 0, fin = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data() + 12, &len,
                                reinterpret_cast<const std::uint8_t*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + 12 + len, &fin), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size()), 1);
    EVP_CIPHER_CTX_free(c);
    return out;
}

Bytes sha256_ref(const Bytes& data) {
    Bytes d(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// key_of reads exactly the first 32 bytes of b.
kd::VaultKey key_of(const Bytes& b) {
    return kd::VaultKey(std::span<const std::uint8_t, 32>(b.data(), 32));
}
Bytes bytes_of(const kd::VaultKey& k) { return Bytes(k.data(), k.data() + 32); }
kd::VaultKey fixed_key(std::uint8_t fill) { return key_of(Bytes(32, fill)); }

TEST(Crypto, ArgonKeyAndTokenMatchAnIndependentComputation) {
    const std::string password = "correct horse \xc3\xa9";
    auto salt = kd::new_salt();
    ASSERT_TRUE(salt);
    const Bytes salt_bytes(salt->begin(), salt->end());
    auto key = kd::derive_key_async(password, salt_bytes);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(bytes_of(*key), argon2id_ref(password, salt_bytes));

    // Ours -> theirs.
    auto token = kd::encrypt(kd::kVerificationMarker, *key);
    ASSERT_TRUE(token);
    auto blob = ossl_b64_decode(*token);
    // 12 nonce bytes + 28 marker bytes + 16 tag bytes = 56.
    ASSERT_EQ(blob.size(), 12 + 28 + 16u);
    auto opened = gcm_open(argon2id_ref(password, salt_bytes), blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), kd::kVerificationMarker);

    // Theirs -> ours.
    auto sealed = ossl_b64_encode(gcm_seal(bytes_of(*key), Bytes(12, 7), "s3cret"));
    auto plain = kd::decrypt(sealed, *key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->str(), "s3cret");
}

// setup_master_password must write a 32-byte salt and a verification token that the reference
// Argon2id opens to the marker. A password differing in one letter must fail the tag check.
TEST(Crypto, MasterFileTokenOpensUnderAnIndependentDerivation) {
    kdtest::TempDir home;
    kdtest::InProcessApp app(home / ".keldarion");
    ASSERT_TRUE(app.d.call("setup_master_password", {{"password", "pa55 word"}}));

    std::ifstream in(home / ".keldarion" / "master.json");
    auto master = kd::Json::parse(in);
    const Bytes salt = ossl_b64_decode(master["salt"]);
    ASSERT_EQ(salt.size(), 32u);
    auto opened =
        gcm_open(argon2id_ref("pa55 word", salt), ossl_b64_decode(master["verification_token"]));
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), kd::kVerificationMarker);
    EXPECT_FALSE(
        gcm_open(argon2id_ref("pa55 wore", salt), ossl_b64_decode(master["verification_token"])));
}

TEST(Crypto, VerifierTextsHaveTheirFixedLengths) {
    EXPECT_EQ(kd::kVerificationMarker.size(), 28u);
    EXPECT_EQ(kd::kLegacyVerificationLabel.size(), 32u);
}

// The legacy key is SHA-256 over the salt followed by the password bytes. The verifier is the
// base64 of SHA-256 over the key followed by the label, and 32 bytes encode to 44 symbols.
TEST(Crypto, LegacyKeyAndVerifierAreSha256) {
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    auto key = kd::legacy_derive_key("pw", salt);
    Bytes msg = salt;
    msg.push_back('p');
    msg.push_back('w');
    EXPECT_EQ(bytes_of(key), sha256_ref(msg));

    Bytes vmsg = bytes_of(key);
    vmsg.insert(vmsg.end(), kd::kLegacyVerificationLabel.begin(),
                kd::kLegacyVerificationLabel.end());
    const std::string token = kd::legacy_verification_token(key);
    EXPECT_EQ(token, ossl_b64_encode(sha256_ref(vmsg)));
    EXPECT_EQ(token.size(), 44u);
}

// A 7-byte salt makes the Argon2 call fail. rfind(..., 0) == 0 checks only that the error starts
// with the given prefix.
TEST(Crypto, ArgonRejectsAShortSalt) {
    auto r = kd::derive_key_async("pw", Bytes(7, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("KDF task failed: Argon2 hash failed: ", 0), 0u) << r.error();
}

// Empty text still carries a nonce and a tag, 12 + 16 = 28 bytes. Equal plaintexts must give
// different tokens, which shows each encryption uses a new nonce.
TEST(Crypto, EmptyTextAndFreshNonces) {
    auto key = fixed_key(1);
    auto empty = kd::encrypt("", key);
    ASSERT_TRUE(empty);
    EXPECT_EQ(ossl_b64_decode(*empty).size(), 28u);
    auto back = kd::decrypt(*empty, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->str(), "");

    auto a = kd::encrypt("same", key);
    auto b = kd::encrypt("same", key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(kd::decrypt(*a, key)->str(), "same");
    EXPECT_EQ(kd::decrypt(*b, key)->str(), "same");
}

// The 8 bytes at the string's old buffer address must read as zeros after the move, so
// SecretString has to clear its source.
TEST(SecretText, ShortPasswordLeavesNoCopyInTheMovedFromString) {
    // Short enough to sit in the string object's own buffer, which a move copies.
    std::string typed = "hunter2!";
    const char* buffer = typed.data();
    kd::SecretString secret(std::move(typed));
    EXPECT_EQ(secret.str(), "hunter2!");
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
}

// Byte 14 lies in the ciphertext, just past the 12-byte nonce, and the tag tweak flips the top bit
// of its last byte. Both must fail authentication, as must a token from another key. A 27-byte
// blob decodes but is under 28 bytes, so it is too short. UTF-8 is checked only after the tag
// verifies.
TEST(Crypto, DecryptFailuresAndTheirTexts) {
    auto key = fixed_key(1);
    const std::string good = *kd::encrypt("secret", key);
    Bytes tampered = ossl_b64_decode(good);
    tampered[14] ^= 1;
    Bytes tampered_tag = ossl_b64_decode(good);
    tampered_tag.back() ^= 0x80;
    // 28 bytes encode to 40 symbols ending in one '='. Dropping it leaves 39 symbols, which must
    // be rejected as bad padding.
    std::string unpadded = ossl_b64_encode(Bytes(28, 9));  // 28 bytes: one pad symbol
    ASSERT_EQ(unpadded.back(), '=');
    unpadded.pop_back();

    const struct {
        std::string token;
        std::string error;
    } cases[] = {
        {"AAAA!AAA", "Base64 decode error: Invalid symbol 33, offset 4."},
        {"!", "Base64 decode error: Invalid symbol 33, offset 0."},  // the symbol is checked before
                                                                     // the length
        {unpadded, "Base64 decode error: Invalid padding"},
        {ossl_b64_encode(Bytes(27, 0)), "Invalid data: Encrypted data too short"},
        {"", "Invalid data: Encrypted data too short"},
        {ossl_b64_encode(tampered), "Decryption failed: authentication failed"},
        {ossl_b64_encode(tampered_tag), "Decryption failed: authentication failed"},
        {*kd::encrypt("secret", fixed_key(2)), "Decryption failed: authentication failed"},
        {ossl_b64_encode(gcm_seal(Bytes(32, 1), Bytes(12, 0), "ok\xff")),
         "Decryption failed: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
        {ossl_b64_encode(gcm_seal(Bytes(32, 1), Bytes(12, 0), "a\xe2\x82")),
         "Decryption failed: Invalid UTF-8: incomplete utf-8 byte sequence from index 1"},
    };
    for (const auto& c : cases) {
        auto r = kd::decrypt(c.token, key);
        ASSERT_FALSE(r) << c.token;
        EXPECT_EQ(r.error().text(), c.error) << c.token;
    }
}

// Only the exact marker under the same key verifies. A one-letter change, an added "x", a damaged
// symbol and text that is not base64 must all be rejected. Symbol 20 covers bits 120 to 125, i.e.
// byte 15, inside the ciphertext.
TEST(Crypto, VerifyTokenAcceptsOnlyTheMarkerUnderItsKey) {
    auto key = fixed_key(3);
    const std::string token = *kd::encrypt(kd::kVerificationMarker, key);
    EXPECT_TRUE(kd::verify_token(token, key));
    EXPECT_FALSE(kd::verify_token(token, fixed_key(4)));
    EXPECT_FALSE(kd::verify_token(*kd::encrypt("keldarion-vault-verificatioN", key), key));
    EXPECT_FALSE(
        kd::verify_token(*kd::encrypt(std::string(kd::kVerificationMarker) + "x", key), key));
    std::string damaged = token;
    damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(kd::verify_token(damaged, key));
    EXPECT_FALSE(kd::verify_token("not base64", key));
}

// Padding is required and a length not a multiple of 4 is refused. '=' is allowed only at the end,
// and white space and the URL-safe '-' and '_' are rejected. Unused low bits of the last symbol
// must be zero: in "QR==", 'R' carries bits past the single byte, so it fails at offset 1. Offsets
// count from the start of the whole input.
TEST(Base64, StrictDecoding) {
    const struct {
        const char* in;
        const char* out;    // decoded, when valid
        const char* error;  // when not
    } cases[] = {
        {"", "", nullptr},
        {"QQ==", "A", nullptr},
        {"QUI=", "AB", nullptr},
        {"QUJD", "ABC", nullptr},
        {"QQ", nullptr, "Invalid padding"},
        {"QUI", nullptr, "Invalid padding"},
        {"QQ=", nullptr, "Invalid padding"},
        {"QUJDQ", nullptr, "Invalid input length: 5"},
        {"QR==", nullptr, "Invalid last symbol 82, offset 1."},
        {"QUJ=", nullptr, "Invalid last symbol 74, offset 2."},
        {"QQ===", nullptr, "Invalid symbol 61, offset 2."},
        {"=QQQ", nullptr, "Invalid symbol 61, offset 0."},
        {"QQ==QUJD", nullptr, "Invalid symbol 61, offset 2."},
        {"QU I", nullptr, "Invalid symbol 32, offset 2."},
        {"QUJD\n", nullptr, "Invalid symbol 10, offset 4."},
        {"QU-_", nullptr, "Invalid symbol 45, offset 2."},
        // Faults past the first quad, where whole quads are decoded without per-symbol checks.
        {"QUJDQUJDQUJD", "ABCABCABC", nullptr},
        {"QUJDQUJDQQ==", "ABCABCA", nullptr},
        {"QUJDQUJDQU-D", nullptr, "Invalid symbol 45, offset 10."},
        {"QUJDQUJDQUJ\x80", nullptr, "Invalid symbol 128, offset 11."},
        {"QUJDQUJDQR==", nullptr, "Invalid last symbol 82, offset 9."},
        {"QUJDQUJDQUJ=", nullptr, "Invalid last symbol 74, offset 10."},
        {"QUJD=UJDQUJD", nullptr, "Invalid symbol 61, offset 4."},
        {"QUJDQUJD====", nullptr, "Invalid symbol 61, offset 8."},
    };
    for (const auto& c : cases) {
        auto r = kd::base64_decode(c.in);
        if (c.out) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            EXPECT_EQ(*r, c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

// Checks every prefix of the 256 byte values, from empty to all of them. The encoding must equal
// OpenSSL's and decode back unchanged.
TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 1) {
        std::string s = all.substr(0, n);
        auto enc = kd::base64_encode(s);
        EXPECT_EQ(enc, ossl_b64_encode(Bytes(s.begin(), s.end())));
        auto dec = kd::base64_decode(enc);
        ASSERT_TRUE(dec) << n;
        EXPECT_EQ(*dec, s);
    }
}

// Overlong forms, surrogates and code points above the top of the range are reported as 1 byte at
// their start. A lead followed by a non-continuation byte reports the bytes read so far, e.g. 2 or
// 3. A sequence running into the end of the text is "incomplete" from its lead.
TEST(Utf8, FaultsAreNamedByLengthAndIndex) {
    const struct {
        std::string in;
        const char* error;
    } cases[] = {
        {"plain \xc3\xa9 \xf0\x9f\x98\x80", nullptr},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"x\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto e = kd::utf8_error(c.in);
        if (!c.error) {
            EXPECT_FALSE(e) << *e;
        } else {
            ASSERT_TRUE(e) << c.error;
            EXPECT_EQ(*e, c.error);
        }
    }
}

// The stores and remote tools read a stray byte as itself (0x85 and 0xA0 being white space),
// the import readers as U+FFFD; well-formed text trims alike.
TEST(Utf8, TrimReadsAStrayByteAsAsked) {
    using kd::StrayByte;
    const struct {
        std::string in, as_itself, as_replacement;
    } cases[] = {
        {"", "", ""},
        {" \t\xe3\x80\x80x y\xc2\x85\n", "x y", "x y"},
        {"\xc2\xa0\xe2\x80\xa8", "", ""},
        {" \xc3\xa9 ", "\xc3\xa9", "\xc3\xa9"},
        {"\xa0x\x85", "x", "\xa0x\x85"},
        {"x \xe2\x80", "x \xe2\x80", "x \xe2\x80"},  // cut short: not white space
    };
    // Each input is trimmed under both readings of stray bytes, and well-formed text must trim the
    // same either way.
    for (const auto& c : cases) {
        EXPECT_EQ(kd::trim_white_space(c.in, StrayByte::AsItself), c.as_itself) << c.in;
        EXPECT_EQ(kd::trim_white_space(c.in, StrayByte::AsReplacement), c.as_replacement) << c.in;
    }
}

}  // namespace
