// The page's command wrappers (ui/src/lib/commands.ts, and the SFTP ones in the files feature's
// sftpCommands.ts) against the back end's command table, so the two sides cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/app.hpp"
#include "dispatch/dispatch.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using Names = std::set<std::string>;

// Wrapped by the page, not in the back end yet. Each one leaves this list with the change that
// builds it.
// clang-format off
const Names kNotBuiltYet = {
};
// clang-format on

// In the back end on purpose without a wrapper: the page never reads a stored password.
const Names kBackEndOnly = {"get_password_cmd"};

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Names matches(const std::string& text, const std::regex& re) {
    Names out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.insert((*it)[1].str());
    return out;
}

Names minus(const Names& a, const Names& b) {
    Names out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

TEST(CommandContract, EveryWrapperNamesABackEndCommand) {
    std::string source;
    for (const char* file : {"lib/commands.ts", "components/files/sftpCommands.ts"}) {
        const std::string text = read_all(std::string(KD_SOURCE_DIR) + "/ui/src/" + file);
        ASSERT_FALSE(text.empty()) << file;
        source += text;
    }
    const Names wrappers = matches(source, std::regex(R"(export const (\w+)\s*=)"));
    const Names invoked =
        matches(source, std::regex(R"(\b(?:invoke|sftp)\s*<[^(]*>\s*\(\s*\"(\w+)\")"));
    // One wrapper per command, named after it.
    EXPECT_EQ(wrappers, invoked);

    kdtest::TempDir home;
    kdtest::InProcessApp app(home.path() / ".keldarion");
    Names registered;
    for (auto name : app.d.names()) registered.insert(std::string(name));

    EXPECT_EQ(minus(invoked, registered), kNotBuiltYet)
        << "a command was built or wrapped: update the list";
    EXPECT_EQ(minus(registered, invoked), kBackEndOnly);
}

}  // namespace
