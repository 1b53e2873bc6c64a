/*
 * Makes the window shell's decisions that need no GUI calls, all as string and JSON work: which
 * embedded file answers a request (with index.html as the fallback), the MIME type of a file, the
 * master-password flag on the start page's root element, the parsing of the page's output-stream
 * and IPC messages, checks on origins and outbound links by scheme and authority, and the reply,
 * event and close-question texts. The anonymous helpers do the shared case folding, hex and scheme
 * parsing. PathScope holds the only state: a mutex-guarded set of exact absolute paths, filled by
 * allow and checked by permits.
 */
#include "shell_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <utility>

#include "core/utf8.hpp"

namespace kd::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each byte goes to tolower as unsigned char, since a negative char value is outside the range
// tolower accepts; the length never changes, so offsets into the result match the input.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first, so strings of different lengths skip both copies.
    return a.size() == b.size() && lower(a) == lower(b);
}

// The scheme of a URI as RFC 3986 spells it, or empty when there is none.
std::string_view scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    // A leading colon means an empty scheme, and a first character that is not a letter means no
    // scheme: "/a:b" gives empty.
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return {};
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char c = uri[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return uri.substr(0, colon);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters: for "%4", i+2 equals the size, so the text is
        // refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "%2F" gives 2*16+15 = 47, '/', so an encoded slash becomes a real one
        // before the table lookup.
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table,
                                std::string_view request_path) {
    // A linear scan with exact, case-sensitive comparison; the first entry with that path wins.
    auto lookup = [&](std::string_view path) -> const EmbeddedAsset* {
        for (const auto& a : table) {
            if (a.path == path) return &a;
        }
        return nullptr;
    };
    auto decoded = percent_decode(request_path);
    // Undecodable, empty and root paths skip the lookup and fall through to index.html.
    if (decoded && !decoded->empty() && *decoded != "/") {
        if (const auto* hit = lookup(*decoded)) return hit;
    }
    return lookup("/index.html");
}

std::string page_with_master_password(std::string_view page, bool exists) {
    // The tag is searched in a lowercased copy so "<HTML" matches too; the offsets are valid in
    // the original because lowercasing keeps the length.
    const std::string folded = lower(page);
    std::string out(page);
    for (std::size_t at = folded.find("<html"); at != std::string::npos;
         at = folded.find("<html", at + 1)) {
        const std::size_t end = at + 5;
        // Only "<html" followed by '>' or whitespace counts, so "<htmlx" is passed over, and
        // "<html" at the very end never matches. The attribute goes in right after the tag name of
        // the first match only.
        if (end < folded.size() &&
            (folded[end] == '>' || std::isspace(static_cast<unsigned char>(folded[end])))) {
            out.insert(
                end, exists ? " data-master-password=\"true\"" : " data-master-password=\"false\"");
            break;
        }
    }
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // The dot must come after the last slash: "/a.b/c" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    // Case-insensitive, so "LOGO.PNG" gives image/png; an unknown extension such as ".bashrc" gets
    // octet-stream.
    std::string ext = lower(path.substr(dot));
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

std::optional<OutputMessage> parse_output_message(std::string_view text) {
    auto space = text.find(' ');
    // The first space splits the head from the tab id, and the id keeps any later spaces. A
    // leading space or no space is refused.
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    std::string_view head = text.substr(0, space);
    std::string tab(text.substr(space + 1));
    if (tab.empty()) return std::nullopt;
    if (head == "open") return OutputMessage{OutputMessage::Kind::Open, 0, std::move(tab)};
    if (head == "close") return OutputMessage{OutputMessage::Kind::Close, 0, std::move(tab)};
    // The numeric head is capped at 12 digits, keeping the count below 10^12. For example, "4096
    // t1" gives an Ack of 4096 bytes for tab "t1".
    if (head.size() > 12) return std::nullopt;
    std::size_t bytes = 0;
    for (char c : head) {
        if (c < '0' || c > '9') return std::nullopt;
        bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
    }
    return OutputMessage{OutputMessage::Kind::Ack, bytes, std::move(tab)};
}

bool is_app_origin(std::string_view uri) {
    auto scheme = scheme_of(uri);
    if (!iequals(scheme, kScheme)) return false;
    // The rest starts after the scheme's colon.
    std::string_view rest = uri.substr(scheme.size() + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    // The authority runs to the first '/', '?' or '#' and must be exactly "localhost", so
    // "localhost:8080" and "u@localhost" fail.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    return iequals(authority, "localhost");
}

bool is_external_link_allowed(std::string_view url) {
    for (unsigned char c : url) {
        // Any space or control byte refuses the whole URL; bytes above 0x7f pass.
        if (c <= 0x20 || c == 0x7f) return false;
    }
    std::string scheme = lower(scheme_of(url));
    // mailto and tel need something after the colon: "mailto:" alone is refused.
    if (scheme == "mailto" || scheme == "tel") return url.size() > scheme.size() + 1;
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = url.substr(scheme.size() + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    return !rest.substr(0, end).empty();
}

std::optional<std::string> PathScope::normal(const std::string& path) {
    // Exact paths only: "." and ".." would be resolved through symbolic links by the kernel,
    // so no lexical clean-up could prove two spellings name the same file.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    for (const auto& part : std::filesystem::path(path)) {
        if (part == "." || part == "..") return std::nullopt;
    }
    // The path is kept as spelled, so "/a//b" and "/a/b" are different entries; permits matches
    // only the exact string that allow stored.
    return path;
}

void PathScope::allow(const std::string& path) {
    auto n = normal(path);
    // A path that normal refuses is dropped silently, and permits refuses it later in the same
    // way.
    if (!n) return;
    std::lock_guard lk(mu_);
    allowed_.insert(*n);
}

bool PathScope::permits(const std::string& path) const {
    auto n = normal(path);
    if (!n) return false;
    std::lock_guard lk(mu_);
    return allowed_.count(*n) != 0;
}

Result<IpcRequest> parse_ipc_request(std::string_view text) {
    auto parsed = parse_json_message(text);
    if (!parsed || !parsed->is_object()) return err("IPC message is not a JSON object");
    Json& msg = *parsed;
    auto id = msg.find("id");
    // The id is kept as Json, so the reply echoes it back through to_compact.
    if (id == msg.end() || !id->is_number()) return err("IPC message has no numeric id");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err("IPC message has no command name");
    // Args default to an empty object; missing or null args keep it, and any other value replaces
    // it.
    IpcRequest req{*id, cmd->get<std::string>(), Json::object()};
    auto args = msg.find("args");
    if (args != msg.end() && !args->is_null()) req.args = std::move(*args);
    return req;
}

std::string reply_message(const Json& id, const Result<std::string>& outcome) {
    std::string msg = "{\"kind\":\"reply\",\"id\":" + to_compact(id);
    if (outcome) {
        msg +=
            ",\"ok\":true,\"value\":" + (outcome->empty() ? std::string("null") : *outcome) + "}";
    } else {
        // The error text is wrapped in Json so its quotes and control characters are escaped.
        msg += ",\"ok\":false,\"error\":" + to_compact(Json(outcome.error())) + "}";
    }
    return msg;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
    // The name is escaped through Json, the payload goes in raw, and an empty payload becomes
    // null.
    return "{\"kind\":\"event\",\"name\":" + to_compact(Json(std::string(name))) + ",\"payload\":" +
           (payload_json.empty() ? std::string("null") : std::string(payload_json)) + "}";
}

Result<CloseStakes> close_stakes_from(const Json& items) {
    if (!items.is_array()) return err("The close question needs a list of texts");
    CloseStakes stakes;
    // The total counts every item, including those past kMaxCloseStakes that are not kept.
    stakes.total = items.size();
    for (const auto& item : items) {
        if (!item.is_string()) return err("The close question needs a list of texts");
        const auto& text = item.get_ref<const std::string&>();
        if (text.empty()) return err("A text of the close question is empty");
        // Once 200 texts are kept, later items are only checked and counted, so a bad item late in
        // a long list still refuses the whole list.
        if (stakes.texts.size() == kMaxCloseStakes) continue;
        if (text.size() <= kMaxCloseStakeBytes) {
            stakes.texts.push_back(text);
        } else {
            // The UTF-8 ellipsis is 3 bytes, so utf8_prefix is asked for 997 bytes, leaving room
            // for the ellipsis within the 1000-byte limit.
            constexpr std::string_view kEllipsis = "\u2026";
            stakes.texts.push_back(
                std::string(utf8_prefix(text, kMaxCloseStakeBytes - kEllipsis.size())) +
                std::string(kEllipsis));
        }
    }
    return stakes;
}

std::string close_question_detail(const CloseStakes& stakes) {
    // A question taller than the screen would hide its own buttons.
    constexpr std::size_t kShown = 8;
    std::string text = "Quitting now loses:";
    // For 250 items with 200 kept, this shows 8 lines and then "and 242 more".
    const std::size_t shown = std::min(stakes.texts.size(), kShown);
    for (std::size_t i = 0; i < shown; ++i) text += "\n\u2022 " + stakes.texts[i];
    if (stakes.total > shown) text += "\nand " + std::to_string(stakes.total - shown) + " more";
    return text;
}

}  // namespace kd::shell
