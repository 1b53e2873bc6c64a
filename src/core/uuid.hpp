/*
 * Fills 16 bytes from OpenSSL's RAND_bytes, throwing when it reports failure, then sets the
 * version and variant bits; to_text writes the bytes as lower-case hex in hyphenated groups.
 */
#pragma once

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kd {

// A random (version 4) UUID; connection attempts and SFTP opens are told apart by them.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random_v4() {
        Uuid u;
        if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
            throw std::runtime_error("no randomness for a UUID");
        }
        // The high nibble of byte 6 becomes 4, the version.
        u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
        // The top two bits of byte 8 become 10, the standard variant.
        u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
        return u;
    }

    // random_v4 never yields nil, since byte 6 always has bit 0x40 set.
    bool is_nil() const {
        for (auto b : bytes)
            if (b) return false;
        return true;
    }

    // Hyphenated lower case, 36 characters.
    std::string to_text() const {
        static const char* hex = "0123456789abcdef";
        std::string s;
        s.reserve(36);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits.
            if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
            s.push_back(hex[bytes[i] >> 4]);
            s.push_back(hex[bytes[i] & 0x0F]);
        }
        return s;
    }

    bool operator==(const Uuid&) const = default;
};

}  // namespace kd
