// What a name says it holds, and which values hold no secret whatever their name says.
#include <optional>

#include "ai/redaction.hpp"
#include "ai/redaction_passes.hpp"
#include "ai/redaction_rules.hpp"

namespace kd::redaction {

std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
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
        bool secret = !no_secret && ends_with_any(part, kSecretWords);
        bool key = !no_secret && part.ends_with("key");
        if (secret || key) {
            hit = k;
            kind = secret || qualified || starts_with_any(part, kQualifiers) ? NameKind::Secret
                                                                             : NameKind::Key;
        }
        if (ends_with_any(part, kQualifiers)) qualified = true;
        if (part.starts_with("pub")) is_public = true;
    }
    if (!hit || (kind == NameKind::Key && is_public)) return NameKind::None;
    for (std::size_t k = *hit + 1; k < parts.size(); ++k) {
        if (about_word(parts[k])) return NameKind::None;
    }
    return kind;
}

bool reference_value(std::string_view v) {
    if (v.empty() || v[0] == '$' || v.starts_with("{{")) return true;
    if (v.size() >= 2 &&
        ((v.front() == '%' && v.back() == '%') || (v.front() == '<' && v.back() == '>')))
        return true;
    return all_of(v, [](char c) { return c == '*'; }) || v == REDACTED_TEXT;
}

bool metavar(std::string_view v) {
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']') return true;
    if (iequals_any(v, kMetavars)) return true;
    // yourpassword, NEW_PASSWORD, api-token: a name for the secret, not the secret.
    return all_of(v, [](char c) { return is_alpha(c) || c == '_' || c == '-'; }) &&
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

bool placeholder_value(std::string_view v) {
    while (!v.empty() && (v.back() == ';' || v.back() == ',')) v.remove_suffix(1);
    if (reference_value(v) || v[0] == '/' || v.starts_with("~/") || v.starts_with("./") ||
        v.starts_with("../") || v.starts_with("file:"))
        return true;
    if (iequals_any(v, kSettingWords) || version(v)) return true;
    std::size_t digits = run_of(v, 0, is_digit);
    return digits > 0 && digits <= 4 && v.size() - digits <= 2 &&
           all_of(v.substr(digits), is_alpha);
}

namespace {

bool identifier_start(char c) { return is_alpha(c) || c == '_'; }
bool identifier_char(char c) { return is_alnum(c) || c == '_'; }

}  // namespace

// A call or subscript of a name (getpass.getpass(), os.environ["PW"], self.get_user_passwd(h,),
// or a member that names a secret itself (args.password, settings.SECRET_KEY).
bool code_value(std::string_view v) {
    std::size_t i = 0;
    int parts = 0;
    std::string_view last;
    while (i < v.size() && identifier_start(v[i])) {
        std::size_t end = run_of(v, i, identifier_char);
        last = v.substr(i, end - i);
        // Names of code carry digits at their end if at all (arg1); passwords mix them in.
        auto digit = std::find_if(last.begin(), last.end(), is_digit);
        if (!std::all_of(digit, last.end(), is_digit)) return false;
        ++parts;
        i = end;
        if (i + 1 < v.size() && v[i] == '.' && identifier_start(v[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    if (parts == 0) return false;
    if (i < v.size() && (v[i] == '(' || v[i] == '[')) return true;
    return i == v.size() && parts >= 2 && name_kind(last) != NameKind::None;
}

bool secret_value(NameKind kind, std::string_view v) {
    if (kind == NameKind::None || placeholder_value(v) || code_value(v)) return false;
    return kind == NameKind::Secret || secret_shaped(v);
}

}  // namespace kd::redaction
