// Pass 3: shapes. Provider tokens by their published prefixes, the user-info of URLs, and any
// run of base64-like text with the shape of random data, less the random data that is public.
#include <array>
#include <cmath>

#include "ai/redaction_passes.hpp"
#include "ai/redaction_rules.hpp"
#include "core/base64.hpp"

namespace kd::redaction {

namespace {

// Thresholds chosen on a corpus of generated secrets against real ordinary output (the unit
// test's corpus holds both sides).
constexpr std::size_t kMinShapeLen = 20;   // letters and digits in a run
constexpr std::size_t kShortPart = 5;      // parts this short say nothing either way
constexpr double kWordHump = 3.5;          // mean hump length of words and identifiers
constexpr std::size_t kMinRandom = 16;     // random characters a run must hold
constexpr double kMinEntropyShare = 0.50;  // of the entropy the run's length allows

// The characters of base64, base64url and base62 text, padding aside.
bool shape_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }
bool shape_separator(char c) { return c == '+' || c == '/' || c == '_' || c == '-'; }

bool pure_hex(std::string_view s) {
    return !s.empty() && (all_of(s, is_hex_lower) || all_of(s, is_hex_upper)) &&
           !all_of(s, is_digit);
}

// Commit ids (short and full) and SHA-1/SHA-256 digests.
bool digest_length(std::size_t n) { return (n >= 7 && n <= 12) || n == 40 || n == 64; }

// A number written in hex (0x00000000fed003ff).
bool hex_number(std::string_view part) {
    return part.size() > 2 && part.starts_with("0x") &&
           (all_of(part.substr(2), is_hex_lower) || all_of(part.substr(2), is_hex_upper));
}

// Humps of a part: runs of one character class, with "HTTPServer" split as HTTP|Server. Words
// and identifiers have long humps, few runs of digits and vowels in their words; random data
// changes class every two or three characters and has digits all through it.
struct Humps {
    std::size_t all = 0;
    std::size_t digits = 0;     // humps of digits
    std::size_t unsounded = 0;  // characters of letter humps of three or more without a vowel
};

bool is_vowel(char c) { return std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos; }

Humps humps(std::string_view part) {
    Humps h;
    std::size_t start = 0;
    auto close = [&](std::size_t end) {
        if (end <= start) return;
        std::string_view hump = part.substr(start, end - start);
        ++h.all;
        if (is_digit(hump[0])) {
            ++h.digits;
        } else if (hump.size() >= 3 && !std::any_of(hump.begin(), hump.end(), is_vowel) &&
                   !all_of(hump, is_upper)) {
            h.unsounded += hump.size();
        }
        start = end;
    };
    for (std::size_t i = 1; i < part.size(); ++i) {
        char c = part[i];
        char p = part[i - 1];
        if (is_digit(c) != is_digit(p) || (is_upper(c) && is_lower(p)))
            close(i);
        else if (is_lower(c) && is_upper(p) && i >= 2 && is_upper(part[i - 2]))
            close(i - 1);
    }
    close(part.size());
    return h;
}

// An identifier of words run together: LateReplyIsDroppedById, parseHttpHeader,
// APortThatIsNotSshIsToldAtOnce, SftpPaths. Its humps are words (a vowel in them), the words
// "A" and "I", and a few short abbreviations (Sftp, Ssh); random letters change case every two
// or three characters, mostly without a vowel in between.
bool camel_words(std::string_view part) {
    constexpr std::size_t kMaxAbbreviation = 4;
    // A number may end it (CrontabThatIsNotUtf8, Sha256).
    while (!part.empty() && is_digit(part.back())) part.remove_suffix(1);
    if (!all_of(part, is_alpha)) return false;
    int humps = 0;
    int words = 0;
    for (std::size_t i = 0; i < part.size();) {
        std::size_t end = i + 1;
        while (end < part.size() && is_lower(part[end])) ++end;
        std::string_view hump = part.substr(i, end - i);
        ++humps;
        if (hump == "A" || hump == "I" ||
            (hump.size() >= 2 && std::any_of(hump.begin(), hump.end(), is_vowel)))
            ++words;
        else if (hump.size() < 2 || hump.size() > kMaxAbbreviation)
            return false;
        i = end;
    }
    return humps >= 2 && words * 4 >= humps * 3;
}

// A part (letters and digits between separators) that reads as random data. Pure hex is an id
// or a digest (gpg's key ids, a digest in a path) unless `hex_counts`.
bool random_part(std::string_view part, bool hex_counts) {
    if (part.size() <= kShortPart || all_of(part, is_digit) || hex_number(part)) return false;
    // Ids and digests inside names: pod-7d9f8b6c5d, moby-<container id>-runc.
    if (pure_hex(part) &&
        (!hex_counts || part.size() <= 12 || part.size() == 32 || digest_length(part.size())))
        return false;
    if (camel_words(part)) return false;
    Humps h = humps(part);
    return static_cast<double>(part.size()) / static_cast<double>(h.all) < kWordHump ||
           h.digits >= 3 || h.unsounded * 3 >= part.size();
}

// Shannon entropy (bits per character) of the letters and digits of `s`, against the most
// that many characters can hold: random text of any alphabet comes close to it.
double entropy_share(std::string_view s) {
    std::array<std::uint16_t, 62> count{};
    std::size_t n = 0;
    for (char c : s) {
        int k = is_digit(c)   ? c - '0'
                : is_upper(c) ? 10 + c - 'A'
                : is_lower(c) ? 36 + c - 'a'
                              : -1;
        if (k < 0) continue;
        ++count[static_cast<std::size_t>(k)];
        ++n;
    }
    if (n < 2) return 0;
    double h = 0;
    for (auto k : count) {
        if (k == 0) continue;
        double p = static_cast<double>(k) / static_cast<double>(n);
        h -= p * std::log2(p);
    }
    return h / std::log2(static_cast<double>(std::min<std::size_t>(n, 62)));
}

// Whether a run of shape characters (no padding) has the shape of a credential: long enough,
// mostly made of random-looking parts with more than one character class, and the entropy of
// random data. Pure hex counts only when `hex_counts`: commit ids and digests are everywhere.
bool random_run(std::string_view run, bool hex_counts, std::size_t min_len = kMinShapeLen) {
    std::size_t alnum = 0;
    std::size_t random = 0;
    bool upper = false, lower = false, digit = false;
    // Random data does not repeat itself; a path names a package twice (a2jmidid/a2jmidid_9).
    std::array<std::string_view, 4> recent{};
    std::size_t seen = 0;
    std::string_view previous;
    for (std::size_t i = 0; i < run.size();) {
        std::size_t end = i;
        while (end < run.size() && !shape_separator(run[end])) ++end;
        std::string_view part = run.substr(i, end - i);
        alnum += part.size();
        // A resource's id: a lower-case word, a hyphen and hex (vpc-0a1b2c3d4e5f67890).
        bool id = i > 0 && run[i - 1] == '-' && !previous.empty() && all_of(previous, is_lower) &&
                  all_of(part, is_hex_lower);
        previous = part;
        if (!id && random_part(part, hex_counts)) {
            if (auto again = std::find(recent.begin(), recent.end(), part); again != recent.end()) {
                random -= part.size();
                *again = {};
                i = end + 1;
                continue;
            }
            recent[seen++ % recent.size()] = part;
            random += part.size();
            for (char c : part) {
                upper = upper || is_upper(c);
                lower = lower || is_lower(c);
                digit = digit || is_digit(c);
            }
        }
        i = end + 1;
    }
    if (alnum < min_len) return false;
    bool hex = pure_hex(run);
    if (hex && !hex_counts) return false;
    if (hex) return true;
    if (random < std::min(kMinRandom, min_len) || random * 2 < alnum) return false;
    if (int(upper) + int(lower) + int(digit) < 2) return false;
    return entropy_share(run) >= kMinEntropyShare;
}

// The start of the base64 of an SSH public key blob: a length and a key type.
bool public_key_blob(std::string_view run) {
    if (run.size() < 16 || !run.starts_with("AAAA")) return false;
    auto bytes = base64_decode(run.substr(0, 16));
    if (!bytes) return false;
    std::string_view b = *bytes;
    std::size_t len = static_cast<unsigned char>(b[3]);
    return len >= 7 && len <= 64 && starts_with_any(b.substr(4), kSshKeyTypes);
}

// An age public key: "age1" and 58 characters of bech32 (lower case).
bool age_recipient(std::string_view run) {
    constexpr std::string_view kBech32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    return run.size() == 62 && run.starts_with("age1") &&
           all_of(run.substr(4), [&](char c) { return kBech32.find(c) != std::string_view::npos; });
}

// base64 of a PEM block ("LS0tLS1CRUdJTi" is "-----BEGIN"): public when its label says so.
constexpr std::string_view kBase64Pem = "LS0tLS1CRUdJTi";
bool public_base64_pem(std::string_view run) {
    auto bytes = base64_decode(run.substr(0, std::min<std::size_t>(run.size(), 64) / 4 * 4));
    if (!bytes) return false;
    auto close = bytes->find("-----", 5);
    if (close == std::string::npos) return false;
    return ends_with_any(std::string_view(*bytes).substr(0, close), kPublicPemLabels);
}

// Calls f(begin, end) for every maximal run of shape characters in `s`.
template <class F>
void for_each_run(std::string_view s, F f) {
    for (std::size_t i = 0; i < s.size();) {
        if (!shape_char(s[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && shape_char(s[end])) ++end;
        f(i, end);
        i = end;
    }
}

// Random data that is public: SSH public keys, age recipients, base64 certificates.
bool public_run(std::string_view run) {
    bool aws_id = run.size() == kAwsIdLength && starts_with_any(run, kAwsIdPrefixes) &&
                  all_of(run, is_upper_or_digit);
    return aws_id || public_key_blob(run) || age_recipient(run) ||
           (run.starts_with(kBase64Pem) && public_base64_pem(run));
}

// A usage text's cluster of option letters: -46AaCfGgKkMNnqsTtVvXxYy (each letter once).
bool option_letters(std::string_view run) {
    if (run.size() < 3 || run[0] != '-' || !all_of(run.substr(1), is_alnum)) return false;
    std::array<bool, 128> seen{};
    for (char c : run.substr(1)) {
        auto k = static_cast<unsigned char>(c);
        if (seen[k]) return false;
        seen[k] = true;
    }
    return true;
}

// Random data that is public by where it stands: the run [at, end) of `line`, which is `run`
// without its leading hyphens and slashes.
bool public_by_place(std::string_view line, std::size_t at, std::size_t end, std::string_view run) {
    std::string_view before = line.substr(0, at);
    auto behind = [&](std::string_view mark) { return iends_with(before, mark); };
    return std::any_of(std::begin(kDigestPrefixes), std::end(kDigestPrefixes), behind) ||
           ends_with_any(before, kHashedHostMarks) || starts_with_any(run, kIntegrityPrefixes) ||
           starts_with_any(line.substr(at), kHashedStores) ||
           option_letters(line.substr(at, end - at)) ||
           run.starts_with("_Z");  // a C++ symbol as the linker writes it
}

bool token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool body_char(Body body, char c) {
    switch (body) {
        case Body::Alnum:
            return is_alnum(c);
        case Body::TokenChars:
            return token_char(c);
        case Body::AlnumDash:
            return is_alnum(c) || c == '-';
        case Body::LowerDigit:
            return is_lower(c) || is_digit(c);
        case Body::UpperDigit:
            return is_upper_or_digit(c);
        case Body::HexLower:
            return is_hex_lower(c);
        case Body::TokenOrEqual:
            return token_char(c) || c == '=';
        case Body::Macaroon:
            return token_char(c) || c == '=' || c == '/' || c == '+' || c == ',';
    }
    return false;
}

bool mixed(std::string_view s) {
    return std::any_of(s.begin(), s.end(), is_upper) && std::any_of(s.begin(), s.end(), is_lower) &&
           std::any_of(s.begin(), s.end(), is_digit);
}

// The end of a JSON web token at `i` ("eyJ", three dot-separated base64url parts), if one is.
std::optional<std::size_t> jwt_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("eyJ")) return std::nullopt;
    std::size_t k = i;
    for (int part = 0; part < 3; ++part) {
        std::size_t end = run_of(s, k, token_char);
        if (end == k) return std::nullopt;
        k = end;
        if (part < 2) {
            if (k >= s.size() || s[k] != '.') return std::nullopt;
            ++k;
        }
    }
    if (k < s.size() && (s[k] == '.' || s[k] == '=')) return std::nullopt;
    return k;
}

// SendGrid: "SG." and two base64url parts split by a dot.
std::optional<std::size_t> sendgrid_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("SG.")) return std::nullopt;
    std::size_t a = run_of(s, i + 3, token_char);
    if (a - (i + 3) < 16 || a >= s.size() || s[a] != '.') return std::nullopt;
    std::size_t b = run_of(s, a + 1, token_char);
    if (b - (a + 1) < 16) return std::nullopt;
    return b;
}

bool crypt_char(char c) {
    return is_alnum(c) || c == '.' || c == '/' || c == '$' || c == '=' || c == ',' || c == '+' ||
           c == '-';
}

// A crypt-format password hash at `i`: a prefix, then salt and hash with a '$' between them.
std::optional<std::size_t> crypt_hash_at(std::string_view s, std::size_t i) {
    if (s[i] != '$' || (i > 0 && crypt_char(s[i - 1]))) return std::nullopt;
    for (auto prefix : kCryptPrefixes) {
        if (!s.substr(i).starts_with(prefix)) continue;
        std::size_t body = i + prefix.size();
        std::size_t end = run_of(s, body, crypt_char);
        bool unsalted = iequals_any(prefix, kUnsaltedCryptPrefixes);
        if (end - body < kMinCryptBody ||
            (!unsalted && s.substr(body, end - body).find('$') == std::string_view::npos))
            return std::nullopt;
        return end;
    }
    return std::nullopt;
}

// A BitLocker recovery password: eight groups of six digits.
std::optional<std::size_t> recovery_password_at(std::string_view s, std::size_t i) {
    std::size_t k = i;
    for (int group = 0; group < 8; ++group) {
        if (group > 0) {
            if (k >= s.size() || s[k] != '-') return std::nullopt;
            ++k;
        }
        std::size_t end = run_of(s, k, is_digit);
        if (end - k != 6) return std::nullopt;
        k = end;
    }
    if (k < s.size() && (is_alnum(s[k]) || s[k] == '-')) return std::nullopt;
    return k;
}

// The head of a token that the line's end cuts: enough of its body, letters and digits both.
bool cut_token(std::string_view s, std::size_t body, std::size_t stop) {
    std::string_view head = s.substr(body, stop - body);
    return stop == s.size() && head.size() >= kMinCutBody &&
           std::any_of(head.begin(), head.end(), is_digit) &&
           std::any_of(head.begin(), head.end(), is_alpha);
}

// A MySQL native password hash: '*' and 40 upper-case hex digits.
std::optional<std::size_t> mysql_hash_at(std::string_view s, std::size_t i) {
    constexpr std::size_t kLen = 41;
    if (s[i] != '*' || (i > 0 && is_alnum(s[i - 1])) || s.size() - i < kLen ||
        !all_of(s.substr(i + 1, kLen - 1), is_hex_upper) ||
        (s.size() > i + kLen && is_alnum(s[i + kLen])))
        return std::nullopt;
    return i + kLen;
}

// {PLAIN}pw, {SSHA}hash: the value behind a password scheme, up to a ':' or a blank.
std::optional<Span> scheme_value_at(std::string_view s, std::size_t i) {
    constexpr std::size_t kMinValue = 4;
    std::size_t close = s.find('}', i);
    if (close == std::string_view::npos || close - i - 1 > 16) return std::nullopt;
    std::string scheme = lowered(s.substr(i + 1, close - i - 1));
    if (std::none_of(std::begin(kPasswordSchemes), std::end(kPasswordSchemes),
                     [&](std::string_view row) { return lowered(row) == scheme; }))
        return std::nullopt;
    std::size_t end = close + 1;
    while (end < s.size() && s[end] != ':' && white_space_len_at(s, end, kStray) == 0) ++end;
    if (end - close - 1 < kMinValue) return std::nullopt;
    return Span{close + 1, end};
}

std::optional<std::size_t> prefixed_token_at(std::string_view s, std::size_t i) {
    for (const auto& shape : kTokenShapes) {
        if (!s.substr(i).starts_with(shape.prefix)) continue;
        std::size_t body = i + shape.prefix.size();
        std::size_t stop = body;
        while (stop < s.size() && body_char(shape.body, s[stop])) ++stop;
        if (stop - body < shape.min_body && !cut_token(s, body, stop)) continue;
        if (stop < s.size() && token_char(s[stop])) continue;  // part of a longer word
        if (shape.mixed && !mixed(s.substr(body, stop - body))) continue;
        return stop;
    }
    return std::nullopt;
}

bool url_stop(char c) {
    return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// A line of a certificate's body: it holds the encoding of an X.509 name's attribute or of an
// extension's id, which random data holds once in tens of millions of lines.
bool certificate_line(std::string_view run) {
    if (run.size() < 40) return false;
    return std::any_of(std::begin(kX509Marks), std::end(kX509Marks),
                       [&](auto m) { return run.find(m) != std::string_view::npos; });
}

bool ends_in_cut_token(std::string_view content) {
    std::size_t i = content.size();
    while (i > 0 && (token_char(content[i - 1]) || content[i - 1] == '.')) --i;
    std::string_view last = content.substr(i);
    return std::any_of(std::begin(kTokenShapes), std::end(kTokenShapes), [&](const auto& shape) {
        if (!last.starts_with(shape.prefix)) return false;
        std::size_t body = shape.prefix.size();
        return last.size() - body < shape.min_body && cut_token(last, body, last.size());
    });
}

bool uuid(std::string_view w) {
    constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t i = 0;
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
        if (g > 0 && (i >= w.size() || w[i++] != '-')) return false;
        std::size_t end = run_of(w, i, [](char c) { return is_hex_lower(c) || is_hex_upper(c); });
        if (end - i != kGroups[g]) return false;
        i = end;
    }
    return i == w.size();
}

bool secret_shaped(std::string_view value) {
    bool found = false;
    for_each_run(value, [&](std::size_t begin, std::size_t end) {
        std::string_view run = value.substr(begin, end - begin);
        found = found || (!public_run(run) && random_run(run, true, 12));
    });
    return found;
}

// Every candidate starts where a run of token characters starts, and a match is skipped over,
// so the scan stays linear.
void token_spans(std::string_view s, std::vector<Span>& found) {
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        bool boundary = i == 0 || !token_char(s[i - 1]);
        if (is_upper(c) && (i == 0 || !is_upper_or_digit(s[i - 1]))) {
            // AWS key IDs: four letters and sixteen capitals or digits, not inside a longer run.
            constexpr std::size_t kLen = 20;
            std::string_view rest = s.substr(i);
            if (rest.size() >= kLen && starts_with_any(rest, kAwsKeyPrefixes) &&
                all_of(rest.substr(4, kLen - 4), is_upper_or_digit) &&
                (rest.size() == kLen || !is_upper_or_digit(rest[kLen]))) {
                found.push_back({i, i + kLen});
                i += kLen;
                continue;
            }
        }
        if (c == '{') {
            if (auto value = scheme_value_at(s, i)) {
                found.push_back(*value);
                i = value->end;
                continue;
            }
        }
        if (c == '*') {
            if (auto end = mysql_hash_at(s, i)) {
                found.push_back({i, *end});
                i = *end;
                continue;
            }
        }
        if (c == '$') {
            if (auto end = crypt_hash_at(s, i)) {
                found.push_back({i, *end});
                i = *end;
                continue;
            }
        }
        if (!boundary) {
            ++i;
            continue;
        }
        std::optional<std::size_t> end = jwt_at(s, i);
        if (!end && is_digit(c)) end = recovery_password_at(s, i);
        if (!end) end = sendgrid_at(s, i);
        if (!end) end = prefixed_token_at(s, i);
        if (end) {
            found.push_back({i, *end});
            i = *end;
        } else {
            ++i;
        }
    }
}

namespace {

// Where the authority of the URL whose "://" is at `sep` ends; npos where no scheme stands
// before it.
std::size_t authority_end(std::string_view s, std::size_t sep) {
    if (sep == 0 || !is_alnum(s[sep - 1])) return std::string_view::npos;
    std::size_t i = sep + 3;
    while (i < s.size() && !url_stop(s[i]) && white_space_len_at(s, i, kStray) == 0) ++i;
    return i;
}

}  // namespace

// The user-info of URLs that holds a password or a token (scheme://user:pw@host,
// https://TOKEN@host) as a whole, and the secret path of Slack webhooks.
void url_spans(std::string_view s, std::vector<Span>& found) {
    std::size_t from = 0;
    for (auto sep = s.find("://"); sep != std::string_view::npos;
         sep = s.find("://", std::max(sep + 3, from))) {
        const std::size_t host_end = authority_end(s, sep);
        if (host_end == std::string_view::npos) continue;
        const std::size_t host = sep + 3;
        std::string_view authority = s.substr(host, host_end - host);
        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view user_info = authority.substr(0, at);
            auto colon = user_info.find(':');
            std::vector<Span> tokens;
            token_spans(user_info, tokens);
            // A password already masked or given by reference (app:********@db,
            // app:${DB_PASS}@db) leaves the user name in sight.
            bool masked =
                colon != std::string_view::npos && reference_value(user_info.substr(colon + 1));
            if (((colon != std::string_view::npos && colon + 1 < user_info.size()) ||
                 !tokens.empty()) &&
                !masked)
                found.push_back({host, host + at});
        }
        for (auto path_mark : kSecretUrlPaths) {
            if (!s.substr(host).starts_with(path_mark)) continue;
            std::size_t path = host + path_mark.size();
            std::size_t end = path;
            while (end < s.size() && s[end] != '"' && s[end] != '\'' && s[end] != '?' &&
                   white_space_len_at(s, end, kStray) == 0)
                ++end;
            if (end > path) found.push_back({path, end});
            from = end;
        }
    }
}

namespace {

// The paths and fragments of the URLs of a line (what stands between the host and the query,
// and behind a '#'): names of public things, digests and all.
std::vector<Span> url_paths(std::string_view s) {
    std::vector<Span> paths;
    for (auto sep = s.find("://"); sep != std::string_view::npos; sep = s.find("://", sep + 3)) {
        std::size_t i = authority_end(s, sep);
        if (i == std::string_view::npos) continue;
        std::size_t begin = i;
        while (i < s.size() && s[i] != '"' && s[i] != '\'' && s[i] != '<' && s[i] != '>' &&
               s[i] != '`' && white_space_len_at(s, i, kStray) == 0) {
            if (s[i] == '?') {
                // The query is read as any other text; a fragment after it is a path again.
                if (i > begin) paths.push_back({begin, i});
                while (i < s.size() && s[i] != '#' && s[i] != '"' && s[i] != '\'' &&
                       white_space_len_at(s, i, kStray) == 0)
                    ++i;
                begin = i;
                continue;
            }
            ++i;
        }
        if (i > begin) paths.push_back({begin, i});
    }
    return paths;
}

// A word that is a file's path: folders and a file name with its extension
// (pool/main/e/e2fsprogs/libext2fs2_1.47.0-2+b2_amd64.deb, lib/x86_64/libssl.so.3).
bool file_path(std::string_view word) {
    while (!word.empty() &&
           std::string_view("\"'`,;:)]}").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    auto slash = word.rfind('/');
    if (slash == std::string_view::npos || slash + 1 >= word.size()) return false;
    std::string_view file = word.substr(slash + 1);
    for (std::size_t dot = file.find('.', 1); dot != std::string_view::npos;
         dot = file.find('.', dot + 1)) {
        std::size_t ext = run_of(file, dot + 1, is_alpha);
        if (ext > dot + 1 && ext - dot - 1 <= 8 && (ext == file.size() || !is_alnum(file[ext])))
            return true;
    }
    return false;
}

// The value of an option whose name says it is a digest or a public key (--hostpubsha256 X,
// --pinnedpubkey 'sha256//X').
bool public_option(const LineScan& scan, std::size_t at) {
    std::string_view line = scan.line();
    std::size_t k = at;
    if (k > 0 && (line[k - 1] == '\'' || line[k - 1] == '"')) --k;
    if (k > 0 && line[k - 1] == '=') --k;  // --name=value
    while (k > 0 && at - k < kMaxNameLength && scan.blank(k - 1)) --k;
    std::size_t name_end = k;
    while (k > 0 && name_end - k <= kMaxNameLength && !scan.blank(k - 1)) --k;
    if (name_end - k > kMaxNameLength) return false;
    std::string_view name = line.substr(k, name_end - k);
    if (!name.starts_with("--")) return false;
    std::string lower_name = lowered(name);
    return std::any_of(std::begin(kPublicOptionWords), std::end(kPublicOptionWords),
                       [&](auto w) { return lower_name.find(w) != std::string::npos; });
}

// A value whose label says it is public (public key: ..., PublicKey = ..., peer: ...).
bool public_label(const LineScan& scan, std::size_t at) {
    std::string_view line = scan.line();
    std::size_t k = at;
    while (k > 0 && scan.blank(k - 1)) --k;
    if (k == 0 || (line[k - 1] != ':' && line[k - 1] != '=')) return false;
    --k;
    while (k > 0 && scan.blank(k - 1)) --k;
    std::size_t begin = line_start(scan);
    if (k <= begin || k - begin > kMaxNameLength) return false;
    std::string squeezed;
    for (char c : line.substr(begin, k - begin))
        if (is_alnum(c)) squeezed += c;
    return iequals_any(squeezed, kPublicLabels);
}

// DER that opens with a SEQUENCE inside a SEQUENCE and then a version, a public key's algorithm
// or a signed body: certificates, public keys (SubjectPublicKeyInfo, a DKIM p= value), CSRs,
// CRLs. Private keys open with a version number instead; encrypted ones name a PBE scheme.
bool public_der(std::string_view run) {
    auto bytes = base64_decode(run.substr(0, std::min<std::size_t>(run.size(), 32) / 4 * 4));
    if (!bytes || bytes->size() < 8) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
    auto header = [&](std::size_t i) -> std::size_t {  // the size of the header at i
        if (b[i + 1] < 0x80) return 2;
        if (b[i + 1] == 0x81) return 3;
        if (b[i + 1] == 0x82) return 4;
        return 0;
    };
    if (b[0] != 0x30) return false;
    std::size_t inner = header(0);
    if (inner == 0 || inner + 4 >= bytes->size() || b[inner] != 0x30) return false;
    std::size_t next = inner + header(inner);
    if (next == inner || next + 10 >= bytes->size()) return false;
    unsigned char tag = b[next];
    if (tag == 0xa0 || tag == 0x02 || tag == 0x30) return true;
    if (tag != 0x06) return false;
    static const std::string_view kPbe = "\x2a\x86\x48\x86\xf7\x0d\x01\x05";
    static const std::string_view kPkcs12Pbe = "\x2a\x86\x48\x86\xf7\x0d\x01\x0c";
    std::string_view oid = std::string_view(*bytes).substr(next + 2);
    return !oid.starts_with(kPbe) && !oid.starts_with(kPkcs12Pbe);
}

// A base32 secret alone on its line: the seed of a one-time-password generator.
bool base32_seed(std::string_view word) {
    if (word.size() < kMinBase32Seed) return false;
    std::size_t digits = 0;
    for (char c : word) {
        if (c >= '2' && c <= '7')
            ++digits;
        else if (!is_upper(c))
            return false;
    }
    return digits >= kMinBase32Digits && digits < word.size();
}

}  // namespace

void shape_spans(const LineScan& scan, std::vector<Span>& found) {
    std::string_view line = scan.line().substr(0, scan.stop());
    if (std::size_t b = scan.skip_blanks(0); b < scan.text_end() &&
                                             scan.word_end(b) >= scan.text_end() &&
                                             base32_seed(line.substr(b, scan.text_end() - b))) {
        found.push_back({b, scan.text_end()});
        return;
    }
    const auto paths = url_paths(line);
    std::size_t next_path = 0;
    // The word the runs stand in, and whether it is a file's path, found once a word.
    std::size_t scanned = 0, word_begin = 0;
    std::optional<std::size_t> path_word;
    bool path_word_is_file = false;
    for_each_run(line, [&](std::size_t at, std::size_t end) {
        for (; scanned < at; ++scanned)
            if (scan.blank(scanned)) word_begin = scanned + 1;
        auto in_file_path = [&] {
            if (path_word != word_begin) {
                path_word = word_begin;
                path_word_is_file = file_path(
                    line.substr(word_begin, std::min(scan.word_end(at), line.size()) - word_begin));
            }
            return path_word_is_file;
        };
        while (next_path < paths.size() && paths[next_path].end <= at) ++next_path;
        if (next_path < paths.size() && paths[next_path].begin <= at) return;
        // Leading hyphens and slashes belong to options and paths, not to the data.
        std::size_t begin = at;
        while (begin < end && (line[begin] == '-' || line[begin] == '/')) ++begin;
        std::string_view run = line.substr(begin, end - begin);
        if (run.empty()) return;
        std::size_t padded = end;
        while (padded < line.size() && padded < end + 2 && line[padded] == '=') ++padded;
        if (run.starts_with(kBase64Pem)) {
            if (!public_base64_pem(run)) found.push_back({begin, padded});
            return;
        }
        if (public_by_place(line, at, end, run) || public_run(run)) return;
        if (in_file_path() || public_label(scan, at) || public_option(scan, at)) return;
        if (run.starts_with('M') && public_der(run)) return;
        if (certificate_line(run)) return;
        bool quoted = scan.quote_before(begin) != 0;
        if (random_run(run, quoted && !digest_length(run.size()))) found.push_back({begin, padded});
    });
}

}  // namespace kd::redaction
