// The page's event names (ui/src/lib/backendEvents.ts) against the back end's
// (core/event_names.hpp), so a listener cannot wait for a name nothing emits.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "core/event_names.hpp"

namespace {

using Names = std::map<std::string, std::string>;  // the page's export, the event name

const std::string kTab = "T-1";

// Every family the back end emits, by the name the page exports for it.
Names back_end_names() {
    namespace ev = kd::events;
    const std::map<std::string, std::string (*)(std::string_view)> per_tab = {
        {"sshDataEvent", ev::ssh_data},
        {"sshErrorEvent", ev::ssh_error},
        {"sshCloseEvent", ev::ssh_close},
        {"aiChunkEvent", ev::ai_chunk},
        {"aiDoneEvent", ev::ai_done},
        {"aiErrorEvent", ev::ai_error},
        {"sftpUploadProgressEvent", ev::sftp_upload_progress},
        {"sftpDownloadProgressEvent", ev::sftp_download_progress},
        {"sftpNoticeEvent", ev::sftp_notice},
    };
    Names out;
    for (const auto& [name, family] : per_tab) out[name] = family(kTab);
    out["HOST_KEY_VERIFY_EVENT"] = ev::host_key_verify();
    return out;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The page's names for tab kTab, read as the page builds them: a tab's event joins the family
// and the tab id as its `tabEvent` template says.
Names page_names(const std::string& source) {
    static const std::regex templ(R"(`\$\{kind\}([^`$]*)\$\{tabId\}`)");
    static const std::regex per_tab(
        R"re(export const (\w+)\s*=\s*tabEvent\s*<[^(]*>\s*\(\s*"([^"]+)"\s*\))re");
    static const std::regex fixed(
        R"re(export const (\w+)\s*:\s*BackendEvent\s*<[^=]*>\s*=\s*"([^"]+)")re");
    std::smatch join;
    EXPECT_TRUE(std::regex_search(source, join, templ)) << "tabEvent's template not found";
    Names out;
    for (std::sregex_iterator it(source.begin(), source.end(), per_tab), end; it != end; ++it)
        out[(*it)[1].str()] = (*it)[2].str() + join[1].str() + kTab;
    for (std::sregex_iterator it(source.begin(), source.end(), fixed), end; it != end; ++it)
        out[(*it)[1].str()] = (*it)[2].str();
    return out;
}

TEST(EventContract, ThePageListensForTheNamesTheBackEndEmits) {
    const std::string source =
        read_all(std::string(KD_SOURCE_DIR) + "/ui/src/lib/backendEvents.ts");
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(page_names(source), back_end_names());
}

}  // namespace
