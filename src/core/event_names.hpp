#pragma once

// The names of the events the back end sends to the page, one function per family. A tab's
// event is its family, a hyphen and the tab id. The page's own names (ui/src/lib/backendEvents.ts)
// are held against these by a test, so emitters and listeners cannot drift apart.

#include <string>
#include <string_view>

namespace kd::events {

namespace detail {
inline std::string for_tab(std::string_view family, std::string_view tab_id) {
    std::string name(family);
    name += '-';
    name += tab_id;
    return name;
}
}  // namespace detail

// Shell output of the tab, base64.
inline std::string ssh_data(std::string_view tab_id) { return detail::for_tab("ssh-data", tab_id); }
// The tab's connection failed while open; the message.
inline std::string ssh_error(std::string_view tab_id) {
    return detail::for_tab("ssh-error", tab_id);
}
// The tab's shell ended.
inline std::string ssh_close(std::string_view tab_id) {
    return detail::for_tab("ssh-close", tab_id);
}
// The next piece of the assistant's answer.
inline std::string ai_chunk(std::string_view tab_id) { return detail::for_tab("ai-chunk", tab_id); }
// The whole answer (empty after an abort).
inline std::string ai_done(std::string_view tab_id) { return detail::for_tab("ai-done", tab_id); }
inline std::string ai_error(std::string_view tab_id) { return detail::for_tab("ai-error", tab_id); }
inline std::string sftp_upload_progress(std::string_view tab_id) {
    return detail::for_tab("sftp-upload-progress", tab_id);
}
inline std::string sftp_download_progress(std::string_view tab_id) {
    return detail::for_tab("sftp-download-progress", tab_id);
}
// What an SFTP open found left by earlier sessions on the server (a file partly written, new
// content kept beside its file): a text to show, one event each.
inline std::string sftp_notice(std::string_view tab_id) {
    return detail::for_tab("sftp-notice", tab_id);
}
// The one event of no tab: a server's key waits for the user's answer.
inline std::string host_key_verify() { return "host-key-verify"; }

}  // namespace kd::events
