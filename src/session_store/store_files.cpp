// "master.json" and "credentials.json": pretty writers and strict readers whose messages
// match those of the record readers ("missing field `salt` at line 4 column 1").
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/json_describe.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string dump_pretty(const OrderedJson& j) {
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A streaming reader over JSON text: each record reader pulls exactly what it expects, so
// the first fault in document order is the one reported, with its place.
class TextReader {
public:
    explicit TextReader(std::string_view t) : t_(t) {}

    std::string fail(const std::string& msg) const {
        // Line and column of the last character read.
        std::size_t line = 1;
        std::size_t col = 0;
        for (std::size_t i = 0; i < pos_ && i < t_.size(); ++i) {
            if (t_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return msg + " at line " + std::to_string(line) + " column " + std::to_string(col);
    }

    void skip_ws() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
            ++pos_;
    }
    // The next non-blank character, not consumed; -1 at the end.
    int peek() {
        skip_ws();
        return pos_ < t_.size() ? static_cast<unsigned char>(t_[pos_]) : -1;
    }
    void bump() { ++pos_; }
    bool at_end() {
        skip_ws();
        return pos_ >= t_.size();
    }

    // A string; the opening quote is the current character.
    Result<std::string> string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (pos_ >= t_.size()) return err(fail("EOF while parsing a string"));
            unsigned char c = static_cast<unsigned char>(t_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) return err(fail("control character (\\u0000-\\u001F) found while parsing a string"));
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= t_.size()) return err(fail("EOF while parsing a string"));
            char e = t_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return err(cp.error());
                    std::uint32_t code = *cp;
                    if (code >= 0xDC00 && code <= 0xDFFF)
                        return err(fail("lone leading surrogate in hex escape"));
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (pos_ >= t_.size()) return err(fail("EOF while parsing a string"));
                        if (t_[pos_] != '\\') {
                            ++pos_;
                            return err(fail("lone leading surrogate in hex escape"));
                        }
                        ++pos_;
                        if (pos_ >= t_.size()) return err(fail("EOF while parsing a string"));
                        if (t_[pos_++] != 'u') return err(fail("unexpected end of hex escape"));
                        auto lo = hex4();
                        if (!lo) return err(lo.error());
                        if (*lo < 0xDC00 || *lo > 0xDFFF) return err(fail("lone leading surrogate in hex escape"));
                        code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return err(fail("invalid escape"));
            }
        }
    }

    struct Number {
        enum class Kind { Unsigned, Signed, Float } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        std::string describe() const {
            switch (kind) {
                case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
                case Kind::Signed: return "integer `" + std::to_string(i) + "`";
                case Kind::Float: return "floating point `" + format_float(f) + "`";
            }
            return {};
        }
    };

    // A number; its first character ('-' or a digit) is current.
    Result<Number> number() {
        const std::size_t start = pos_;
        bool neg = false;
        if (t_[pos_] == '-') {
            neg = true;
            ++pos_;
        }
        if (pos_ >= t_.size()) return err(fail("EOF while parsing a value"));
        if (!isdigit_at(pos_)) {
            ++pos_;
            return err(fail("invalid number"));
        }
        if (t_[pos_] == '0') {
            ++pos_;
            if (pos_ < t_.size() && isdigit_at(pos_)) {
                ++pos_;
                return err(fail("invalid number"));
            }
        } else {
            while (pos_ < t_.size() && isdigit_at(pos_)) ++pos_;
        }
        bool is_float = false;
        if (pos_ < t_.size() && t_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (pos_ >= t_.size()) return err(fail("EOF while parsing a value"));
            if (!isdigit_at(pos_)) {
                ++pos_;
                return err(fail("invalid number"));
            }
            while (pos_ < t_.size() && isdigit_at(pos_)) ++pos_;
        }
        if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
            if (pos_ >= t_.size()) return err(fail("EOF while parsing a value"));
            if (!isdigit_at(pos_)) {
                ++pos_;
                return err(fail("invalid number"));
            }
            while (pos_ < t_.size() && isdigit_at(pos_)) ++pos_;
        }
        std::string lit(t_.substr(start, pos_ - start));
        Number n{};
        if (!is_float) {
            errno = 0;
            char* end = nullptr;
            if (neg) {
                long long v = std::strtoll(lit.c_str(), &end, 10);
                if (errno == 0) {
                    n.kind = Number::Kind::Signed;
                    n.i = v;
                    return n;
                }
            } else {
                unsigned long long v = std::strtoull(lit.c_str(), &end, 10);
                if (errno == 0) {
                    n.kind = Number::Kind::Unsigned;
                    n.u = v;
                    return n;
                }
            }
        }
        errno = 0;
        double d = std::strtod(lit.c_str(), nullptr);
        if (!std::isfinite(d)) return err(fail("number out of range"));
        n.kind = Number::Kind::Float;
        n.f = d;
        return n;
    }

    // Reads `word` ("true", "false", "null"); its first character is current.
    Result<void> ident(std::string_view word) {
        for (char c : word) {
            if (pos_ >= t_.size()) return err(fail("EOF while parsing a value"));
            if (t_[pos_++] != c) return err(fail("expected ident"));
        }
        return {};
    }

    // Consumes a value that is not what the caller wanted and names it for "invalid type".
    // Arrays and objects are named without being read, as the message ends reading anyway.
    Result<std::string> describe_value() {
        int c = peek();
        switch (c) {
            case -1: return err(fail("EOF while parsing a value"));
            case 'n':
                if (auto r = ident("null"); !r) return err(r.error());
                return std::string("null");
            case 't':
                if (auto r = ident("true"); !r) return err(r.error());
                return std::string("boolean `true`");
            case 'f':
                if (auto r = ident("false"); !r) return err(r.error());
                return std::string("boolean `false`");
            case '"': {
                auto s = string();
                if (!s) return err(s.error());
                return "string " + quote_for_message(*s);
            }
            case '[': ++pos_; return std::string("sequence");
            case '{': ++pos_; return std::string("map");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = number();
                    if (!n) return err(n.error());
                    return n->describe();
                }
                ++pos_;
                return err(fail("expected value"));
        }
    }

    Result<void> invalid_type(const std::string& expected) {
        auto d = describe_value();
        if (!d) return err(d.error());
        return err(fail("invalid type: " + *d + ", expected " + expected));
    }

    Result<std::string> read_string() {
        if (peek() == '"') return string();
        auto r = invalid_type("a string");
        return err(r.error());
    }

    Result<std::optional<std::string>> read_opt_string() {
        if (peek() == 'n') {
            if (auto r = ident("null"); !r) return err(r.error());
            return std::optional<std::string>();
        }
        auto s = read_string();
        if (!s) return err(s.error());
        return std::optional<std::string>(std::move(*s));
    }

    Result<std::uint32_t> read_u32() {
        int c = peek();
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = number();
            if (!n) return err(n.error());
            if (n->kind == Number::Kind::Float)
                return err(fail("invalid type: " + n->describe() + ", expected u32"));
            if (n->kind == Number::Kind::Signed || n->u > 0xFFFFFFFFull)
                return err(fail("invalid value: " + n->describe() + ", expected u32"));
            return static_cast<std::uint32_t>(n->u);
        }
        auto r = invalid_type("u32");
        return err(r.error());
    }

    // Passes over one value of any kind, checking its syntax.
    Result<void> skip_value(int depth = 0) {
        int c = peek();
        if (c == '[' || c == '{') {
            if (depth + 1 >= 128) {
                ++pos_;
                return err(fail("recursion limit exceeded"));
            }
            bool obj = c == '{';
            ++pos_;
            bool first = true;
            for (;;) {
                auto next = obj ? next_member(first) : next_element(first);
                if (!next) return err(next.error());
                if (!*next) return {};
                first = false;
                if (obj) {
                    auto k = key();
                    if (!k) return err(k.error());
                }
                if (auto r = skip_value(depth + 1); !r) return r;
            }
        }
        auto d = describe_value();
        if (!d) return err(d.error());
        return {};
    }

    // After '{' or a member: true when another member follows (its key is next), false when
    // the object closed.
    Result<bool> next_member(bool first) {
        int c = peek();
        if (c == -1) return err(fail("EOF while parsing an object"));
        if (c == '}') {
            ++pos_;
            return false;
        }
        if (!first) {
            if (c != ',') {
                ++pos_;
                return err(fail("expected `,` or `}`"));
            }
            ++pos_;
            c = peek();
            if (c == -1) return err(fail("EOF while parsing an object"));
            if (c == '}') {
                ++pos_;
                return err(fail("trailing comma"));
            }
        }
        if (c != '"') {
            ++pos_;
            return err(fail("key must be a string"));
        }
        return true;
    }

    // A member's key and its colon.
    Result<std::string> key() {
        auto k = string();
        if (!k) return k;
        int c = peek();
        if (c == -1) return err(fail("EOF while parsing an object"));
        if (c != ':') {
            ++pos_;
            return err(fail("expected `:`"));
        }
        ++pos_;
        return k;
    }

    // After '[' or an element: true when another element follows.
    Result<bool> next_element(bool first) {
        int c = peek();
        if (c == -1) return err(fail("EOF while parsing a list"));
        if (c == ']') {
            ++pos_;
            return false;
        }
        if (!first) {
            if (c != ',') {
                ++pos_;
                return err(fail("expected `,` or `]`"));
            }
            ++pos_;
            c = peek();
            if (c == -1) return err(fail("EOF while parsing a list"));
            if (c == ']') {
                ++pos_;
                return err(fail("trailing comma"));
            }
        }
        return true;
    }

    // The end of an array-shaped record: anything left in it is surplus.
    Result<void> end_array(bool first) {
        int c = peek();
        if (c == ']') {
            ++pos_;
            return {};
        }
        if (c == -1) return err(fail("EOF while parsing a list"));
        if (!first && c == ',') {
            ++pos_;
            if (peek() == ']') {
                ++pos_;
                return err(fail("trailing comma"));
            }
        }
        if (!at_end()) ++pos_;  // point at the surplus element
        return err(fail("trailing characters"));
    }

    Result<void> finish() {
        if (!at_end()) {
            ++pos_;
            return err(fail("trailing characters"));
        }
        return {};
    }

private:
    bool isdigit_at(std::size_t p) const { return t_[p] >= '0' && t_[p] <= '9'; }

    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= t_.size()) return err(fail("EOF while parsing a string"));
            char c = t_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return err(fail("invalid escape"));
        }
        return v;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view t_;
    std::size_t pos_ = 0;
};

std::string dup(const char* f) { return std::string("duplicate field `") + f + "`"; }
std::string missing(const char* f) { return std::string("missing field `") + f + "`"; }

Result<MasterFile> read_master(TextReader& r) {
    const std::string kName = "struct MasterFile";
    MasterFile m;
    int c = r.peek();
    if (c == '{') {
        r.bump();
        bool have_salt = false, have_token = false, have_kdf = false, have_hint = false;
        for (bool first = true;; first = false) {
            auto more = r.next_member(first);
            if (!more) return err(more.error());
            if (!*more) break;
            auto k = r.key();
            if (!k) return err(k.error());
            if (*k == "salt") {
                if (have_salt) return err(r.fail(dup("salt")));
                auto v = r.read_string();
                if (!v) return err(v.error());
                m.salt = std::move(*v);
                have_salt = true;
            } else if (*k == "verification_token" || *k == "verification_hash") {
                if (have_token) return err(r.fail(dup("verification_token")));
                auto v = r.read_string();
                if (!v) return err(v.error());
                m.verification_token = std::move(*v);
                have_token = true;
            } else if (*k == "kdf_version") {
                if (have_kdf) return err(r.fail(dup("kdf_version")));
                auto v = r.read_u32();
                if (!v) return err(v.error());
                m.kdf_version = *v;
                have_kdf = true;
            } else if (*k == "hint") {
                if (have_hint) return err(r.fail(dup("hint")));
                auto v = r.read_opt_string();
                if (!v) return err(v.error());
                m.hint = std::move(*v);
                have_hint = true;
            } else if (auto s = r.skip_value(1); !s) {
                return err(s.error());
            }
        }
        if (!have_salt) return err(r.fail(missing("salt")));
        if (!have_token) return err(r.fail(missing("verification_token")));
        return m;
    }
    if (c == '[') {
        r.bump();
        auto length = [&](int n) { return r.fail("invalid length " + std::to_string(n) + ", expected " + kName + " with 4 elements"); };
        auto more = r.next_element(true);
        if (!more) return err(more.error());
        if (!*more) return err(length(0));
        auto salt = r.read_string();
        if (!salt) return err(salt.error());
        m.salt = std::move(*salt);
        more = r.next_element(false);
        if (!more) return err(more.error());
        if (!*more) return err(length(1));
        auto token = r.read_string();
        if (!token) return err(token.error());
        m.verification_token = std::move(*token);
        more = r.next_element(false);
        if (!more) return err(more.error());
        if (!*more) return m;
        auto kdf = r.read_u32();
        if (!kdf) return err(kdf.error());
        m.kdf_version = *kdf;
        more = r.next_element(false);
        if (!more) return err(more.error());
        if (!*more) return m;
        auto hint = r.read_opt_string();
        if (!hint) return err(hint.error());
        m.hint = std::move(*hint);
        if (auto e = r.end_array(false); !e) return err(e.error());
        return m;
    }
    auto e = r.invalid_type(kName);
    return err(e.error());
}

Result<void> read_password_map(TextReader& r, CredentialMap& out) {
    if (r.peek() != '{') return r.invalid_type("a map");
    r.bump();
    out.clear();
    for (bool first = true;; first = false) {
        auto more = r.next_member(first);
        if (!more) return err(more.error());
        if (!*more) return {};
        auto k = r.key();
        if (!k) return err(k.error());
        auto v = r.read_string();
        if (!v) return err(v.error());
        out[std::move(*k)] = std::move(*v);
    }
}

Result<CredentialMap> read_credentials(TextReader& r) {
    int c = r.peek();
    if (c == '{') {
        r.bump();
        std::optional<CredentialMap> passwords;
        for (bool first = true;; first = false) {
            auto more = r.next_member(first);
            if (!more) return err(more.error());
            if (!*more) break;
            auto k = r.key();
            if (!k) return err(k.error());
            if (*k == "passwords") {
                if (passwords) return err(r.fail(dup("passwords")));
                passwords.emplace();
                if (auto m = read_password_map(r, *passwords); !m) return err(m.error());
            } else if (auto s = r.skip_value(1); !s) {
                return err(s.error());
            }
        }
        if (!passwords) return err(r.fail(missing("passwords")));
        return std::move(*passwords);
    }
    if (c == '[') {
        r.bump();
        auto more = r.next_element(true);
        if (!more) return err(more.error());
        if (!*more) return err(r.fail("invalid length 0, expected struct CredentialsFile with 1 element"));
        CredentialMap m;
        if (auto e = read_password_map(r, m); !e) return err(e.error());
        if (auto e = r.end_array(false); !e) return err(e.error());
        return m;
    }
    auto e = r.invalid_type("struct CredentialsFile");
    return err(e.error());
}

}  // namespace

std::string to_json_pretty(const MasterFile& m) {
    OrderedJson j = OrderedJson::object();
    j["salt"] = m.salt;
    j["verification_token"] = m.verification_token;
    j["kdf_version"] = m.kdf_version;
    if (m.hint) j["hint"] = *m.hint;
    return dump_pretty(j);
}

std::string credentials_to_json_pretty(const CredentialMap& passwords) {
    OrderedJson inner = OrderedJson::object();
    for (const auto& [name, token] : passwords) inner[name] = token;
    OrderedJson j = OrderedJson::object();
    j["passwords"] = std::move(inner);
    return dump_pretty(j);
}

Result<MasterFile> master_file_from_text(std::string_view text) {
    TextReader r(text);
    auto m = read_master(r);
    if (!m) return m;
    if (auto e = r.finish(); !e) return err(e.error());
    return m;
}

Result<CredentialMap> credentials_from_text(std::string_view text) {
    TextReader r(text);
    auto m = read_credentials(r);
    if (!m) return m;
    if (auto e = r.finish(); !e) return err(e.error());
    return m;
}

}  // namespace kd
