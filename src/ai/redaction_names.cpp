// What a name says it holds, and which values hold no secret whatever their name says.
#include <optional>

#include "ai/redaction.hpp"
#include "ai/redaction_passes.hpp"
#include "ai/redaction_rules.hpp"

namespace kd::redaction {

namespace {

// The lower-case letter of an upper-case one of the Latin, Greek and Cyrillic scripts (Ş, П,
// Ö); any other code point as it is.
char32_t lower_code_point(char32_t c) {
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    bool even_upper =
        (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x490 && c <= 0x4BF);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((even_upper && c % 2 == 0) || (odd_upper && c % 2 == 1)) return c + 1;
    return c;
}

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The letter of two or three bytes at `i`, lower-cased, appended to `out`; how many bytes it
// took (one for a byte that starts no such letter, copied as it is).
std::size_t append_lowered(std::string_view s, std::size_t i, std::string& out) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if ((b(i) & 0xE0) == 0xC0 && cont(i + 1)) {
        append_utf8(lower_code_point(char32_t((b(i) & 0x1F) << 6 | (b(i + 1) & 0x3F))), out);
        return 2;
    }
    if ((b(i) & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        out.append(s.substr(i, 3));  // CJK and the rest of the plane have no case
        return 3;
    }
    out += s[i];
    return 1;
}

bool secret_word(std::string_view part) {
    return ends_with_any(part, kSecretWords) || ends_with_any(part, kForeignSecretWords);
}

}  // namespace

std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (non_ascii(c)) {
            i += append_lowered(name, i, parts.back()) - 1;
            continue;
        }
        if (c == '_' || c == '-' || c == ' ') {
            if (!parts.back().empty()) parts.emplace_back();
            continue;
        }
        if (is_upper(c) && i > 0 && is_lower(name[i - 1]) && !parts.back().empty())
            parts.emplace_back();
        parts.back() += lower(c);
    }
    if (parts.back().empty()) parts.pop_back();
    return parts;
}

bool about_word(std::string_view part) {
    return std::find(std::begin(kAboutWords), std::end(kAboutWords), part) != std::end(kAboutWords);
}

bool password_program(std::string_view word) {
    return std::find(std::begin(kPasswordPrograms), std::end(kPasswordPrograms), word) !=
           std::end(kPasswordPrograms);
}

// A part ending in a secret word is a secret; any other part ending in key a key, unless it
// also says secret, access, api, private or auth; a name that says public holds no secret
// key; a later part that makes it a name about the secret (token_count, password_file) says
// none.
NameKind name_kind(std::string_view name) {
    if (name.size() > kMaxNameLength) return NameKind::None;
    if (std::find(std::begin(kShellNames), std::end(kShellNames), name) != std::end(kShellNames))
        return NameKind::None;
    auto parts = name_parts(name);
    std::optional<std::size_t> hit;
    NameKind kind = NameKind::None;
    bool qualified = false;
    bool is_public = false;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string_view part = parts[k];
        bool no_secret = std::find(std::begin(kNotSecretParts), std::end(kNotSecretParts), part) !=
                         std::end(kNotSecretParts);
        // A secret word of several words (mot de passe, seed phrase) ends at this part.
        std::string joined(part);
        for (std::size_t back = 1; back <= 3 && back <= k && !secret_word(joined); ++back)
            joined.insert(0, parts[k - back]);
        bool secret = !no_secret && (secret_word(part) || secret_word(joined));
        bool key = !no_secret && part.ends_with("key");
        if (secret || key) {
            hit = k;
            kind = secret || qualified || starts_with_any(part, kQualifiers) ? NameKind::Secret
                                                                             : NameKind::Key;
        }
        if (ends_with_any(part, kQualifiers)) qualified = true;
        if (part.find("pub") != std::string::npos) is_public = true;
    }
    if (!hit || (kind == NameKind::Key && is_public)) return NameKind::None;
    for (std::size_t k = *hit + 1; k < parts.size(); ++k) {
        if (about_word(parts[k])) return NameKind::None;
        if (kind == NameKind::Key && iequals_any(parts[k], kKeyIdWords)) return NameKind::None;
    }
    return kind;
}

namespace {

// A format string with nothing but its fields and punctuation ('%s:%s', "Basic {}").
bool format_fields(std::string_view v) {
    bool field = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 1 < v.size()) {
            if (v[i + 1] == '(') i = std::min(v.find(')', i), v.size() - 1);
            while (i + 1 < v.size() &&
                   std::string_view("-+ #0123456789.").find(v[i + 1]) != std::string_view::npos)
                ++i;
            if (i + 1 < v.size() && is_alpha(v[i + 1])) {
                ++i;
                field = true;
                continue;
            }
        }
        if (v[i] == '{') {
            auto close = v.find('}', i);
            if (close == std::string_view::npos) return false;
            // A field is a name or an index ({}, {0}, {user}, {0:>8}); base64 in braces is data.
            constexpr std::size_t kMaxField = 32;
            std::string_view inner = v.substr(i + 1, close - i - 1);
            if (inner.size() > kMaxField || !all_of(inner, [](char c) {
                    return is_name_char(c) || c == ':' || c == '.' || c == '>' || c == '<';
                }))
                return false;
            i = close;
            field = true;
            continue;
        }
        if (is_alnum(v[i])) return false;
    }
    return field;
}

}  // namespace

bool reference_value(std::string_view v) {
    if (v.empty() || v[0] == '$' || v.starts_with("{{")) return true;
    if (v.size() >= 2 &&
        ((v.front() == '%' && v.back() == '%') || (v.front() == '<' && v.back() == '>')))
        return true;
    return all_of(v, [](char c) { return c == '*'; }) || v == REDACTED_TEXT || format_fields(v);
}

bool metavar(std::string_view v) {
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']') return true;
    // A typographic hyphen (U+2010) is typeset text: a man page's word broken at its line end.
    if (v.find("\xE2\x80\x90") != std::string_view::npos) return true;
    if (iequals_any(v, kMetavars)) return true;
    // user-id, key-file: lower-case words that name what to give.
    if (auto dash = v.rfind('-'); dash != std::string_view::npos &&
                                  all_of(v, [](char c) { return is_lower(c) || c == '-'; }) &&
                                  iequals_any(v.substr(dash + 1), kMetavars))
        return true;
    // yourpassword, NEW_PASSWORD, api-token: a name for the secret, not the secret.
    if (v.size() > kMaxNameLength ||
        !all_of(v, [](char c) { return is_alpha(c) || c == '_' || c == '-'; }))
        return false;
    auto parts = name_parts(v);
    return !parts.empty() && ends_with_any(parts.back(), kSecretWords) &&
           name_kind(v) == NameKind::Secret;
}

namespace {

// 1.0.21, ^1.0.21, ~2.3, >=1.2.0-rc.1, v3.0.15
bool version(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && std::string_view("^~<>=v").find(v[i]) != std::string_view::npos) ++i;
    int groups = 0;
    for (;;) {
        std::size_t digits = run_of(v, i, is_digit);
        if (digits == i) return false;
        ++groups;
        i = digits;
        if (i < v.size() && v[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    if (groups < 2) return false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+'))
        return all_of(v.substr(i + 1), [](char c) { return is_alnum(c) || c == '.'; });
    return i == v.size();
}

}  // namespace

// An example's stand-in for a secret: change-me, your_token_here, sk_test_..., xxxx.
bool template_value(std::string_view v) {
    std::string squeezed;
    for (char c : v)
        if (c != '-' && c != '_') squeezed += lower(c);
    if (squeezed.empty()) return false;
    if (iequals_any(squeezed, kPlaceholderWords)) return true;
    bool one_word = v.find(' ') == std::string_view::npos;
    if (one_word && ends_with_any(v, kPlaceholderEnds)) return true;
    for (auto start : kPlaceholderStarts) {
        if (squeezed.size() > start.size() && squeezed.starts_with(start) &&
            all_of(v, [](char c) { return is_alpha(c) || c == '-' || c == '_'; }))
            return true;
    }
    return false;
}

// A size: "24 bytes", "2.1 KiB".
bool size_value(std::string_view v) {
    std::size_t digits = run_of(v, 0, [](char c) { return is_digit(c) || c == '.'; });
    if (digits == 0 || digits > 12) return false;
    std::size_t unit = digits < v.size() && v[digits] == ' ' ? digits + 1 : digits;
    return unit < v.size() && iequals_any(v.substr(unit), kSizeUnits);
}

bool placeholder_value(std::string_view v) {
    while (!v.empty() && std::string_view(";,):").find(v.back()) != std::string_view::npos)
        v.remove_suffix(1);
    if (v.empty()) return true;
    if (template_value(v) || size_value(v)) return true;
    if (reference_value(v) || v[0] == '/' || v.starts_with("~/") || v.starts_with("./") ||
        v.starts_with("../") || v.starts_with("file:"))
        return true;
    // Punctuation alone ({}, '', []) is an empty literal; 1*tchar a grammar's repetition.
    if (!std::any_of(v.begin(), v.end(), is_alnum)) return true;
    std::size_t digits = run_of(v, 0, is_digit);
    if (digits > 0 && digits + 1 < v.size() && v[digits] == '*' && is_alpha(v[digits + 1]))
        return true;
    if (iequals_any(v, kSettingWords) || version(v)) return true;
    return digits > 0 && digits <= 4 && v.size() - digits <= 2 &&
           all_of(v.substr(digits), is_alpha);
}

namespace {

bool identifier_start(char c) { return is_alpha(c) || c == '_'; }
bool identifier_char(char c) { return is_alnum(c) || c == '_'; }

// The names of a dotted chain at the start of `v` (self.get_user_passwd): how many, the last,
// and where the chain ends; none when a name mixes digits in as passwords do.
struct Chain {
    int parts = 0;
    std::string_view last;
    std::size_t end = 0;
};

Chain name_chain(std::string_view v) {
    Chain chain;
    std::size_t i = v.starts_with('(') ? 1 : 0;
    while (i < v.size() && identifier_start(v[i])) {
        std::size_t end = run_of(v, i, identifier_char);
        std::string_view name = v.substr(i, end - i);
        // Names of code carry digits at their end if at all (arg1); passwords mix them in.
        auto digit = std::find_if(name.begin(), name.end(), is_digit);
        if (!std::all_of(digit, name.end(), is_digit)) return {};
        ++chain.parts;
        chain.last = name;
        i = end;
        if (i + 1 < v.size() && v[i] == '.' && identifier_start(v[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    chain.end = i;
    return chain;
}

}  // namespace

bool code_value(std::string_view v) {
    Chain c = name_chain(v);
    if (c.parts == 0) return false;
    if (c.end < v.size()) return v[c.end] == '(' || v[c.end] == '[';
    return c.parts >= 2 && name_kind(c.last) != NameKind::None;
}

bool code_expression(std::string_view v) {
    if (code_value(v)) return true;
    Chain c = name_chain(v);
    if (c.parts == 0) return false;
    std::size_t i = c.end;
    bool says = name_kind(c.last) != NameKind::None;
    bool variable = c.last.find('_') != std::string_view::npos ||
                    std::adjacent_find(c.last.begin(), c.last.end(), [](char a, char b) {
                        return is_lower(a) && is_upper(b);
                    }) != c.last.end();
    if (i == v.size()) return says && variable;
    if (v[i] == ',' && (i + 1 == v.size() || v[i + 1] == ' ')) return true;  // a, b = user, pw
    std::size_t op = i;
    while (op < v.size() && v[op] == ' ') ++op;
    if (op == i || op == v.size()) return false;
    std::string_view rest = v.substr(op);
    std::string_view word = rest.substr(0, rest.find(' '));
    if (std::find(std::begin(kOperatorSigns), std::end(kOperatorSigns), word) !=
        std::end(kOperatorSigns))
        return true;
    // "hunter2 and more" is words; "passwd or ''" is code.
    return says && iequals_any(word, kOperatorWords);
}

bool secret_value(NameKind kind, std::string_view v) {
    if (kind == NameKind::None || placeholder_value(v) || code_value(v)) return false;
    // An API key is often a UUID (SEARCH_ADMIN_KEY: eec45f49-...).
    return kind == NameKind::Secret || secret_shaped(v) || uuid(v);
}

}  // namespace kd::redaction
