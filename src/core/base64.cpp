#include "core/base64.hpp"

#include <array>

namespace kd {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::string encode(const std::uint8_t* p, std::size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string invalid_symbol(std::size_t offset, unsigned char b) {
    return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

template <class Out>
Result<Out> decode(std::string_view text) {
    // Padding may only close the last quad, after two or three symbols.
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '=') {
            if (i % 4 < 2) return err(invalid_symbol(pads > 0 ? first_pad : i, b));
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        if (pads > 0) return err(invalid_symbol(first_pad, '='));
        if (kTable[b] == kInvalid) return err(invalid_symbol(i, b));
        ++symbols;
    }
    if (symbols % 4 == 1) return err("Invalid input length: " + std::to_string(text.size()));
    if ((symbols + pads) % 4 != 0) return err(std::string("Invalid padding"));
    // Canonical padding is exactly what the leftover symbols need.
    std::size_t rem = symbols % 4;
    if ((rem == 0 && pads != 0) || (rem == 2 && pads != 2) || (rem == 3 && pads != 1))
        return err(std::string("Invalid padding"));

    Out out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xff));
        }
    }
    // The bits of the last symbol that carry no data must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        auto last = static_cast<unsigned char>(text[symbols - 1]);
        return err("Invalid last symbol " + std::to_string(last) + ", offset " +
                   std::to_string(symbols - 1) + ".");
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size());
}

Result<std::string> base64_decode(std::string_view text) { return decode<std::string>(text); }

Result<std::vector<std::uint8_t>> base64_decode_bytes(std::string_view text) {
    return decode<std::vector<std::uint8_t>>(text);
}

}  // namespace kd
