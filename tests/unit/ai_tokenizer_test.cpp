// The cl100k tokenizer against the npm package it is converted from, and the token budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/conversation.hpp"
#include "ai/tokenizer.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::json;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A linear congruential step with a fixed seed builds the same string on every run. Unsigned
// arithmetic wraps modulo 2^32, and bits 16 and up pick one of the 22 letters.
std::string pseudo_random_letters(std::size_t n) {
    std::string s;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += "etaoinshrdluETAOINzqxj"[(x >> 16) % 22];
    }
    return s;
}

// Token ids the npm package gives each text, via tests/vectors/cl100k_vectors.mjs.
Json npm_vectors(const std::vector<std::string>& texts) {
    // The texts go to a temp file as one JSON array, which is piped into the node script, and all
    // of its output is read. A failed popen or a nonzero exit returns null. Bad output parses to a
    // discarded value because exceptions are off. Either way, the is_array check below fails.
    kdtest::TempDir dir;
    std::ofstream(dir / "in.json") << Json(texts).dump();
    std::string cmd =
        "node " KD_SOURCE_DIR "/tests/vectors/cl100k_vectors.mjs < " + (dir / "in.json").string();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) return nullptr;
    return Json::parse(out, nullptr, false);
}

TEST(AiTokenizer, EncodesLikeTheNpmPackage) {
    std::vector<std::string> texts = {
        "",
        "hello world",
        std::string(kd::SYSTEM_PROMPT),
        "<|endoftext|>",
        "a<|fim_prefix|>b<|fim_middle|><|fim_suffix|>c <|endofprompt|>",
        "<|endoftext",  // not a special token
        repeat("a", 1500),
        repeat(" ", 3000),
        repeat("1", 1000),
        repeat("\n", 700) + "x",
        repeat("ab", 700),
        "👋🏽 family 👨‍👩‍👧‍👦 🇩🇪 ✨",
        "日本語のテキスト русский текст عربى हिन्दी 한국어 ελληνικά",
        "He's, they'LL, we'VE, I'd 'S",
        "\xEF\xBB\xBF"
        "bom \xC2\x85nel\xC2\xA0nbsp\xE2\x80\xA8ls \xE3\x80\x80ideo",
        "int main(int argc, char** argv) {\n\treturn argc > 1 ? 0 : -1;\n}\n",
        "user@host:~$ ls -la /var/log\r\ntotal 1234\r\ndrwxr-xr-x  2 root root   4096 Jan  1 00:00 "
        ".\r\n",
        "  trailing spaces   \n\n  \t x  ",
        "12345678901 3.14159 1e-9 0xDEADBEEF",
        repeat("🙂", 300),
        repeat("é", 600),
        pseudo_random_letters(2000),  // one long piece whose pairs arrive out of order
        repeat("=-", 400) + "\n",
    };
    Json expected = npm_vectors(texts);
    ASSERT_TRUE(expected.is_array()) << "node and ui/node_modules (npm ci in ui/) are needed";
    ASSERT_EQ(expected.size(), texts.size());
    const auto& tok = kd::tokenizer();
    // Every text must give the package's ids exactly and decode back to the same bytes.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto ids = tok.encode(texts[i]);
        EXPECT_EQ(Json(ids), expected[i]) << "text #" << i;
        auto back = tok.decode(ids);
        ASSERT_TRUE(back) << "text #" << i;
        EXPECT_EQ(*back, texts[i]) << "text #" << i;
    }
}

TEST(AiTokenizer, SystemPromptIsFixed) {
    EXPECT_EQ(kd::SYSTEM_PROMPT.size(), 531u);
    EXPECT_EQ(kd::count_tokens(kd::SYSTEM_PROMPT), 114u);
}

TEST(AiTokenizer, InvalidUtf8IsKeptAndRefusedOnStrictDecode) {
    // Encoding keeps bytes that are not valid UTF-8. decode_bytes returns them unchanged, the
    // strict decode refuses them, and decode_bytes names an id it does not know.
    const auto& tok = kd::tokenizer();
    std::string text = "ab\xFF\xC3";
    auto ids = tok.encode(text);
    EXPECT_EQ(tok.decode_bytes(ids).value(), text);
    EXPECT_FALSE(tok.decode(ids));
    const kd::TokenId unknown[] = {100300};
    EXPECT_EQ(tok.decode_bytes(unknown).error(), "Unknown token id 100300");
}

TEST(AiBudget, Formula) {
    // The rows fit max − min(1000, max/4 rounded down) − 114, where 114 is the system prompt's
    // token count, with a floor of 256. For example, 3999 − 999 − 114 = 2886, and 493 − 123 − 114
    // = 256 exactly.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {128000, 126886}, {4000, 2886}, {3999, 2886}, {1024, 654}, {500, 261},
        {494, 257},       {493, 256},   {256, 256},   {0, 256},
    };
    for (auto [max, budget] : cases) {
        kd::Conversation c;
        c.max_context_tokens = max;
        EXPECT_EQ(kd::token_budget(c), budget) << max;
    }
}

// "x" repeated with blanks: one token per " x" word.
std::string words(std::size_t tokens) {
    std::string s = "x";
    for (std::size_t i = 1; i < tokens; ++i) s += " x";
    return s;
}

TEST(AiBudget, PushDropsOldestUntilWithinBudget) {
    // Together, 100 + 100 + 56 fills the 256-token budget exactly, so only content tokens count.
    // One more token drops the oldest message and leaves 157. The 1000-token message then pushes
    // out everything before it but stays itself.
    kd::Conversation c;
    c.max_context_tokens = 256;  // budget 256
    ASSERT_EQ(kd::count_tokens(words(100)), 100u);
    kd::push_history_message(c, "user", words(100));
    kd::push_history_message(c, "assistant", words(100));
    kd::push_history_message(c, "user", words(56));
    EXPECT_EQ(c.messages.size(), 3u);  // exactly the budget stays whole
    kd::push_history_message(c, "assistant", words(1));
    ASSERT_EQ(c.messages.size(), 3u);  // one more drops the oldest question only
    EXPECT_EQ(c.messages[0].role, "assistant");

    kd::push_history_message(c, "user", words(1000));  // alone over budget: kept
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].content, words(1000));
}

TEST(AiBudget, RequestMessagesTruncateWithoutChangingHistory) {
    kd::Conversation c;
    c.max_context_tokens = 256;
    auto built = kd::build_request_messages(c);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0], (kd::ChatMessage{kd::ChatRole::System, std::string(kd::SYSTEM_PROMPT)}));

    kd::push_history_message(c, "user", words(300));
    // These bypass the budget. The request leaves out the "tool" message. The 300-token user
    // message goes out as its first 256 tokens plus the marker, and history keeps it whole.
    c.messages.push_back({"tool", "ignored"});
    c.messages.push_back({"assistant", "ok"});
    built = kd::build_request_messages(c);
    ASSERT_EQ(built.size(), 3u);
    EXPECT_EQ(built[1].role, kd::ChatRole::User);
    EXPECT_EQ(built[1].content, words(256) + "... [truncated]");
    EXPECT_EQ(built[2], (kd::ChatMessage{kd::ChatRole::Assistant, "ok"}));
    EXPECT_EQ(c.messages[0].content, words(300));
}

TEST(AiBudget, CutInsideACharacterKeepsTheWholeCharactersBefore) {
    // Each "🙂" is two tokens; a lead-in of one letter or none puts the cut inside one.
    std::string text;
    // The loop finds a lead-in whose first 256 tokens end partway through an emoji, shown by the
    // strict decode failing. Text stays set only for that lead-in.
    for (std::string lead : {"", "x", "xy"}) {
        text = lead + repeat("🙂", 400);
        auto ids = kd::tokenizer().encode(text);
        if (!kd::tokenizer().decode(std::span(ids.data(), 256))) break;
        text.clear();
    }
    ASSERT_FALSE(text.empty());
    kd::Conversation c;
    c.max_context_tokens = 256;
    kd::push_history_message(c, "user", text);
    auto sent = kd::build_request_messages(c)[1].content;
    ASSERT_TRUE(sent.ends_with("... [truncated]"));
    // 15 is the length of "... [truncated]". The head must be whole UTF-8 and within 256 tokens.
    // It must also be above 250, so the cut backs off no further than the split character.
    std::string head = sent.substr(0, sent.size() - 15);
    EXPECT_TRUE(text.starts_with(head));
    EXPECT_EQ(kd::valid_utf8_prefix(head), head.size());
    EXPECT_LE(kd::count_tokens(head), 256u);
    EXPECT_GT(kd::count_tokens(head), 250u);
}

}  // namespace
