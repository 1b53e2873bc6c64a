#pragma once

// The window shell's decisions that need no GUI: which embedded file answers a request,
// which origins may talk to the back end, which links leave the app, which files the page
// may touch, and the exact text that crosses the bridge.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_describe.hpp"
#include "core/result.hpp"

namespace kd::shell {

// The page's origin. Local storage is keyed by it: never change the scheme or the host.
inline constexpr std::string_view kScheme = "keldarion";
inline constexpr std::string_view kOrigin = "keldarion://localhost";
inline constexpr std::string_view kStartUrl = "keldarion://localhost/index.html";

// The bridge is a script message handler, not a network channel, so the page needs no
// connect-src beyond its own files.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' keldarion: keldarion://localhost; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data: keldarion: keldarion://localhost; "
    "connect-src 'self'; "
    "img-src 'self' keldarion: keldarion://localhost data:";

struct EmbeddedAsset {
    std::string_view path;  // absolute, e.g. "/assets/index-abc.js"
    const unsigned char* data;
    std::size_t size;
};

// Percent-decodes a URL path; nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The file that answers a request for `request_path` (as the URL carries it, still
// percent-encoded). "/" and every path that is not embedded get "/index.html"; nullptr only
// when the table has no index.html either.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table,
                                std::string_view request_path);

std::string_view mime_type_for(std::string_view path);

// The start page told whether a master password exists, on its root element
// (`<html data-master-password="true">` or "false"), so its first screen needs no round trip.
// A page without an `<html>` tag comes back unchanged.
std::string page_with_master_password(std::string_view page, bool exists);

// What the page says of a tab's output stream: "open {tab id}", "close {tab id}", or the
// acknowledgement "{bytes} {tab id}" of bytes it handed to its terminal (or dropped).
struct OutputMessage {
    enum class Kind { Open, Close, Ack } kind;
    std::size_t bytes = 0;
    std::string tab_id;
};
std::optional<OutputMessage> parse_output_message(std::string_view text);

// True for a URI on the app's own origin: scheme "keldarion", host "localhost", no port and no
// user part (scheme and host compare case-insensitively).
bool is_app_origin(std::string_view uri);

// True for the only addresses the shell hands to the system's default handler: http, https,
// mailto and tel, with no whitespace or control characters.
bool is_external_link_allowed(std::string_view url);

// The files the page may read and write: those the user picked in this run's dialogs or
// dropped on the window in this run. Thread-safe.
class PathScope {
  public:
    void allow(const std::string& path);
    bool permits(const std::string& path) const;

  private:
    static std::optional<std::string> normal(const std::string& path);
    mutable std::mutex mu_;
    std::set<std::string> allowed_;
};

struct IpcRequest {
    Json id;
    std::string cmd;
    Json args;  // an object unless the page sent something else
};

// Reads `{"id": N, "cmd": "name", "args": {...}}`. A message without a numeric id cannot be
// answered and is an error.
Result<IpcRequest> parse_ipc_request(std::string_view text);

// One message to the page, as JSON text. `value_json` and `payload_json` are JSON texts made by
// the JSON writer; names and error texts are serialised here.
std::string reply_message(const Json& id, const Result<std::string>& outcome);
std::string event_message(std::string_view name, std::string_view payload_json);

// What closing the window now would lose, as the page last said: its first kMaxCloseStakes
// texts, each cut to at most kMaxCloseStakeBytes, and how many it named in all.
struct CloseStakes {
    std::vector<std::string> texts;
    std::size_t total = 0;
    bool empty() const { return total == 0; }
};
inline constexpr std::size_t kMaxCloseStakes = 200;
inline constexpr std::size_t kMaxCloseStakeBytes = 1000;
// Refuses only what is not a list of non-empty texts. A long list or text is shortened, never
// refused: a refusal would leave the window on a list the page has since replaced.
Result<CloseStakes> close_stakes_from(const Json& items);

// The close question's detail: one line per stake, the first few only and then how many more.
std::string close_question_detail(const CloseStakes& stakes);

}  // namespace kd::shell
