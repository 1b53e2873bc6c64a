/*
 * Encodes bytes to standard padded base64 and decodes it strictly into either a `std::string` or a
 * byte vector. Encoding goes through `encode_to`, which writes whole quads from a table of symbol
 * pairs and then pads a one- or two-byte tail. Decoding first tries `decode_fast`, a single pass
 * that only reports whether anything was unusual. When it reports a problem, the checked decoder
 * rescans the text to name the first fault and then decodes six bits at a time.
 */
#include "core/base64.hpp"

#include <array>
#include <cstring>

namespace kd {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Maps each byte to its 6-bit value, or to kInvalid for bytes outside the alphabet; for example
// 'A' maps to 0 and '/' to 63.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

// Two symbols per 12 bits: half the look-ups of one symbol at a time.
constexpr std::array<char, 8192> make_pairs() {
    std::array<char, 8192> t{};
    // Entry i holds the symbols for the high and the low 6 bits of the 12-bit value i; for example
    // i = 65 (1*64+1) gives "BB".
    for (std::size_t i = 0; i < 4096; ++i) {
        t[2 * i] = kAlphabet[i >> 6];
        t[2 * i + 1] = kAlphabet[i & 63];
    }
    return t;
}
constexpr auto kPairs = make_pairs();

void encode_to(const std::uint8_t* p, std::size_t n, char* out) {
    std::size_t i = 0;
    // Each group of 3 bytes makes a 24-bit value; its upper and lower 12 bits each select two
    // output characters with one copy.
    for (; i + 3 <= n; i += 3, out += 4) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(out + 2, &kPairs[2 * (v & 0xfff)], 2);
    }
    // `n - i` is 0, 1 or 2 here, and a zero tail writes nothing. One byte gives two symbols and
    // "==": 0x4d gives 19 ('T') and 16 ('Q'), so "TQ==".
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t(p[i]) << 16;
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}

std::string encode(const std::uint8_t* p, std::size_t n) {
    // The string is sized up front: 4 bytes take (4+2)/3*4 = 8 characters.
    std::string out(base64_encoded_size(n), '\0');
    encode_to(p, n, out.data());
    return out;
}

std::string invalid_symbol(std::size_t offset, unsigned char b) {
    return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

// Well-formed text in one pass straight into the output; false at anything unusual, which the
// checked decoder then names.
template <class Out>
bool decode_fast(std::string_view text, Out& out) {
    // Lengths that are not a multiple of 4 are left to the checked path so that it can name the
    // fault.
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Only the last two characters are checked for padding; an '=' anywhere else maps to kInvalid
    // and sets `bad`.
    std::size_t pads = in[text.size() - 1] == '=' ? (in[text.size() - 2] == '=' ? 2 : 1) : 0;
    std::size_t full = text.size() / 4 - (pads > 0 ? 1 : 0);
    // For example, 8 characters with one pad give 2*3-1 = 5 bytes.
    out.resize(text.size() / 4 * 3 - pads);
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    // Collects the OR of every table value read, so a single check at the end catches any invalid
    // symbol.
    std::uint8_t bad = 0;
    for (std::size_t q = 0; q < full; ++q, in += 4, o += 3) {
        std::uint8_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
        bad |= a | b | c | d;
        std::uint32_t v =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (pads > 0) {
        std::uint8_t a = kTable[in[0]], b = kTable[in[1]];
        std::uint8_t c = pads == 1 ? kTable[in[2]] : 0;
        bad |= a | b | c;
        // Unused bits of the last symbol must be zero.
        if (pads == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0) return false;
        o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        if (pads == 1) o[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
    // Every invalid symbol maps to 0xff, the only table value with its high bit set.
    return (bad & 0x80) == 0;
}

template <class Out>
Result<Out> decode(std::string_view text) {
    {
        // The fast attempt's buffer lives only in this block, so partial output from a failed
        // attempt is dropped.
        Out out;
        if (decode_fast(text, out)) return out;
    }
    // Padding may only close the last quad, after two or three symbols.
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '=') {
            // An '=' in the first or second position of a quad is refused; once padding has begun,
            // the error points at the first '='.
            if (i % 4 < 2) return err(invalid_symbol(pads > 0 ? first_pad : i, b));
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // Any symbol after an '=' is refused and reported at the first '='.
        if (pads > 0) return err(invalid_symbol(first_pad, '='));
        if (kTable[b] == kInvalid) return err(invalid_symbol(i, b));
        ++symbols;
    }
    // For example, 5 symbols leave one symbol carrying only 6 bits, which is less than a byte.
    if (symbols % 4 == 1) return err("Invalid input length: " + std::to_string(text.size()));
    // Unpadded text such as "QQ" (2 symbols, no pads) ends here.
    if ((symbols + pads) % 4 != 0) return err(std::string("Invalid padding"));
    // Canonical padding is exactly what the leftover symbols need.
    std::size_t rem = symbols % 4;
    // Two leftover symbols need "==" and three need "=".
    if ((rem == 0 && pads != 0) || (rem == 2 && pads != 2) || (rem == 3 && pads != 1))
        return err(std::string("Invalid padding"));

    Out out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    // Only the first `symbols` characters are read, because the checks above put every '=' after
    // them.
    for (std::size_t i = 0; i < symbols; ++i) {
        // Unsigned shifts may push old bits out of `acc`; only the low `bits`+6 bits are ever
        // used.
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

// Writes no terminator; the caller's buffer must hold `base64_encoded_size` characters.
void base64_encode_to(std::string_view bytes, char* out) {
    encode_to(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
}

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
