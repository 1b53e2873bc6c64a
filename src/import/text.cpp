#include "import/text.hpp"

#include <iconv.h>
#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

#include <cerrno>
#include <memory>

namespace kd {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code points 0x80-0x9F of windows-1252; the five unassigned bytes map to themselves.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

}  // namespace

std::string windows1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            out.push_back(ch);
        else if (b < 0xA0)
            append_utf8(out, kCp1252High[b - 0x80]);
        else
            append_utf8(out, b);
    }
    return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) -> char32_t {
        auto a = static_cast<unsigned char>(bytes[2 * k]),
             b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            char32_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    if (bytes.size() % 2) append_utf8(out, kReplacement);
    return out;
}

std::string lower_case(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) return std::string(s);
    std::string out(s.size() * 3 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         s.data(), static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(s);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(s);
}

std::string_view as_utf8(std::string_view bytes, std::string& storage) {
    if (!utf8_error(bytes)) return bytes;
    storage = utf8_lossy(bytes);
    return storage;
}

namespace {

// The offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t first_non_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        int n = utf8_sequence(p + i, s.size() - i, bad);
        if (n <= 0) return i;
        i += static_cast<std::size_t>(n);
    }
    return std::string_view::npos;
}

// The encoding an XML declaration at the start names, lower-cased; empty when none does.
std::string xml_declared_encoding(std::string_view bytes) {
    if (bytes.substr(0, 5) != "<?xml") return {};
    std::string_view decl = bytes.substr(0, bytes.find("?>"));
    if (decl.size() > 256) return {};
    std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    std::size_t q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return {};
    std::size_t close = decl.find(decl[q], q + 1);
    if (close == std::string_view::npos) return {};
    return lower_case(decl.substr(q + 1, close - q - 1));
}

bool is_windows1252_name(std::string_view name) {
    // Latin-1 and ASCII are read as windows-1252, as browsers read them.
    for (std::string_view n : {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1",
                               "latin1", "latin-1", "l1", "us-ascii", "ascii"})
        if (name == n) return true;
    return false;
}

// Any other encoding the system knows; false when it knows none of that name.
bool decode_with_iconv(std::string_view bytes, const std::string& encoding, std::string& out) {
    iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    out.reserve(bytes.size() * 2);
    char buffer[4096];
    auto* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A byte that is not of the encoding, or a sequence cut at the end.
            append_utf8(out, kReplacement);
            ++in;
            --in_left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    ::iconv_close(cd);
    return true;
}

struct DetectorCloser {
    void operator()(UCharsetDetector* d) const noexcept { ucsdet_close(d); }
};
struct ConverterCloser {
    void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};

// Below this the detector's answer is a guess no better than windows-1252 (a few short
// Latin names score about 10; a handful of Cyrillic ones in windows-1251 over 20).
constexpr int32_t kConfidentDetection = 20;
// The detector looks at this much text from the first line that is not UTF-8.
constexpr std::size_t kDetectionSample = 64 * 1024;

// The charset ICU's detector is sure of, for text whose first byte that is not UTF-8 is at
// `bad`; empty when it is not sure.
std::string detect_charset(std::string_view bytes, std::size_t bad) {
    std::size_t line_start = bytes.find_last_of("\r\n", bad);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::string_view sample = bytes.substr(line_start, kDetectionSample);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
    if (U_FAILURE(status)) return {};
    ucsdet_setText(detector.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
    const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
    if (U_FAILURE(status) || !match) return {};
    const int32_t confidence = ucsdet_getConfidence(match, &status);
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || !name || confidence < kConfidentDetection) return {};
    std::string found = name;
    // Text that is not UTF-8 is not UTF-8 whatever the sample says; UTF-16 and UTF-32 were
    // ruled out by their NULs.
    if (found.starts_with("UTF-")) return {};
    return found;
}

// A byte that is not of the encoding becomes U+FFFD, not the SUB control some converters write.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;
    *status = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// `bytes` in ICU's `charset` to UTF-8, sized once by a first pass; false when ICU has no
// converter of that name.
bool decode_with_icu(std::string_view bytes, const std::string& charset, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status)) return false;
    ucnv_setToUCallBack(cnv.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return false;
    const auto in = static_cast<int32_t>(bytes.size());
    int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), nullptr, 0, bytes.data(), in, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    status = U_ZERO_ERROR;
    ucnv_reset(cnv.get());
    out.assign(static_cast<std::size_t>(n), '\0');
    n = ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), out.data(), n, bytes.data(), in, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
}

}  // namespace

FileText decode_file_text(std::string_view bytes, std::string& storage) {
    auto known = [](std::string_view text) { return FileText{text, 0, {}}; };
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return known(as_utf8(bytes.substr(3), storage));
    if (bytes.substr(0, 2) == "\xFF\xFE")
        return known(storage = utf16_to_utf8(bytes.substr(2), false));
    if (bytes.substr(0, 2) == "\xFE\xFF")
        return known(storage = utf16_to_utf8(bytes.substr(2), true));
    if (bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0'))
        return known(storage = utf16_to_utf8(bytes, bytes[0] == '\0'));
    if (std::string declared = xml_declared_encoding(bytes); !declared.empty()) {
        if (is_windows1252_name(declared)) return known(storage = windows1252_to_utf8(bytes));
        // A file saved again in another form keeps its old declaration: UTF-16 and UTF-32
        // were ruled out by the NULs above.
        if (declared.starts_with("utf-16") || declared.starts_with("utf-32")) declared.clear();
        if (declared == "utf-8" || declared == "utf8") return known(as_utf8(bytes, storage));
        if (!declared.empty() && decode_with_iconv(bytes, declared, storage)) return known(storage);
    }
    const std::size_t bad = first_non_utf8(bytes);
    if (bad == std::string_view::npos) return known(bytes);
    const std::size_t line = 1 + count_line_breaks(bytes.substr(0, bad));
    std::string charset = detect_charset(bytes, bad);
    // Latin-1 is read as its windows-1252 superset, as browsers read it.
    if (is_windows1252_name(lower_case(charset)))
        return FileText{storage = windows1252_to_utf8(bytes), line, "Windows-1252"};
    if (!charset.empty() && decode_with_icu(bytes, charset, storage))
        return FileText{storage, line, std::move(charset)};
    return FileText{storage = windows1252_to_utf8(bytes), line, {}};
}

std::optional<std::string> encoding_warning(const FileText& file) {
    if (!file.line) return std::nullopt;
    const std::string at = "Line " + std::to_string(file.line) + " is not UTF-8 text; ";
    if (file.encoding.empty())
        return at +
               "the file was read as Windows-1252, so letters outside English in its names may "
               "be wrong";
    return at + "the file was read as " + file.encoding + ", the encoding its text looks like";
}

std::vector<std::string_view> split_all(std::string_view s, char sep, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = s.find(sep, pos);
        if (at == std::string_view::npos) at = s.size();
        parts.push_back(s.substr(pos, at - pos));
        if (at == s.size() || parts.size() == max_parts) return parts;
        pos = at + 1;
    }
}

std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    auto n = parse_decimal(s, 0xFFFF);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

}  // namespace kd
