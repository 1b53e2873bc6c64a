// Secrets by where they stand (inside a quoted argument, fed to a program's input, behind a
// label in another language, after a single-dash option, in a credential file's own shape, as a
// recovery phrase, escaped, cut or glued to a prompt), and public text that only names, masks,
// sizes or stands in for a secret. The rows are tests/fixtures/redaction/placed_secrets.jsonl,
// read here directly and through the driver's AI chat command.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/redaction.hpp"
#include "support/driver_client.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::json;

struct Row {
    std::string group;
    std::string text;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
};

std::vector<Row> placed_rows() {
    std::ifstream in(std::string(KD_SOURCE_DIR) + "/tests/fixtures/redaction/placed_secrets.jsonl");
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto j = Json::parse(line);
        rows.push_back({j["group"], j["text"], j["gone"], j["kept"]});
    }
    return rows;
}

long lines_of(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// Whether `out`, the redaction of a row's text, holds the row: its secrets gone, the text around
// them kept, its line count unchanged, and a public row byte for byte.
void expect_row(const Row& row, const std::string& out) {
    SCOPED_TRACE(row.group + ": " + row.text);
    EXPECT_EQ(lines_of(out), lines_of(row.text)) << out;
    if (row.gone.empty()) {
        EXPECT_EQ(out, row.text);
    }
    for (const auto& g : row.gone) EXPECT_EQ(out.find(g), std::string::npos) << g << " in " << out;
    for (const auto& k : row.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " in " << out;
}

TEST(AiRedactionPlaces, EachGroupHoldsAsAClass) {
    const auto rows = placed_rows();
    ASSERT_GE(rows.size(), 100u);
    for (const auto& row : rows) expect_row(row, kd::redact_terminal_context(row.text));
}

// The whole table as one terminal's text, sent by the driver's ai_chat to a provider on
// loopback: what reaches the provider holds every row.
TEST(AiRedactionPlaces, ThroughTheDriver) {
    const auto rows = placed_rows();
    kdtest::TempDir home;
    kdtest::ScriptedHttpServer server(
        {kdtest::sse_response({R"({"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"})});
    kdtest::DriverClient d(home.path());
    ASSERT_EQ(d.call("setup_master_password", {{"password", "pw-1"}, {"hint", nullptr}})["ok"],
              true);
    auto set = d.call("ai_set_config", {{"config",
                                         {{"provider", "custom"},
                                          {"base_url", server.base_url() + "/v1"},
                                          {"api_key", nullptr},
                                          {"model", "m"},
                                          {"max_context_tokens", 100000},
                                          {"temperature", 0.5}}}});
    ASSERT_EQ(set["ok"], true) << set.dump();
    std::string context;
    for (const auto& row : rows) context += row.text + "\n";
    auto chat = d.call(
        "ai_chat", {{"tabId", "t1"}, {"prompt", "what is this?"}, {"terminalContext", context}});
    ASSERT_EQ(chat["ok"], true) << chat.dump();
    ASSERT_TRUE(d.wait_event("ai-done-t1")) << "no answer";
    ASSERT_EQ(server.requests().size(), 1u);
    auto body = Json::parse(server.requests().at(0).body);
    std::string sent = body["messages"].back()["content"];
    for (const auto& row : rows) {
        SCOPED_TRACE(row.group + ": " + row.text);
        for (const auto& g : row.gone) EXPECT_EQ(sent.find(g), std::string::npos) << g;
        for (const auto& k : row.kept) EXPECT_NE(sent.find(k), std::string::npos) << k;
        if (row.gone.empty()) {
            EXPECT_NE(sent.find(row.text), std::string::npos);
        }
    }
    EXPECT_EQ(d.finish(), 0);
}

}  // namespace
