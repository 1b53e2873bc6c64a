/*
 * Unit tests for the desktop shell's policy functions, each test standing alone: asset lookup with
 * a fall-back page, MIME types, the start page's master-password attribute, the app-origin check,
 * the external-link rule, the picked-path scope, IPC request parsing and reply building, and the
 * close question. Every check calls a free function or a fresh object with literal input and
 * compares the whole result, so a failure names the exact input through the streamed text.
 */
#include "shell_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace kd::shell {
namespace {

const unsigned char kIndex[] = "<html>";
const unsigned char kScript[] = "1";
const unsigned char kStyle[] = "a{}";
// Sizes leave out each array's trailing zero: sizeof kIndex is 7 for "<html>", so 6 bytes; the
// other two give their counts directly.
const EmbeddedAsset kTable[] = {
    {"/index.html", kIndex, sizeof kIndex - 1},
    {"/assets/index-abc.js", kScript, 1},
    {"/assets/with space.css", kStyle, 3},
};

// Requests are percent-decoded and then matched exactly and case-sensitively. A bad escape (%zz, a
// lone trailing %), a decoded NUL, or an unknown path all get /index.html instead of a miss.
TEST(ShellAssets, RequestPathsFindTheirFileAndEverythingElseGetsThePage) {
    struct Case {
        const char* request;
        const char* served;
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-abc.js", "/assets/index-abc.js"},
        {"/assets/with%20space.css", "/assets/with space.css"},
        {"/assets/index-ABC.js", "/index.html"},  // paths are case-sensitive
        {"/settings/profile", "/index.html"},
        {"/assets/index-abc.js%00", "/index.html"},
        {"/assets/%zz", "/index.html"},
        {"/assets/index-abc.js%", "/index.html"},
        {"/../index.html", "/index.html"},
    };
    for (const auto& c : cases) {
        const EmbeddedAsset* a = find_asset(kTable, c.request);
        ASSERT_NE(a, nullptr) << c.request;
        EXPECT_EQ(a->path, c.served) << c.request;
    }
    // With no /index.html in the table there is nothing to fall back on, so an unknown path yields
    // nullptr.
    const EmbeddedAsset no_page[] = {{"/assets/index-abc.js", kScript, 1}};
    EXPECT_EQ(find_asset(no_page, "/missing"), nullptr);
}

// The extension is matched without regard to case (INDEX.CSS), and a dot in a directory name, as
// in /assets.d/noext, is not an extension.
TEST(ShellAssets, MimeTypesFollowTheExtension) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-abc.js"), "text/javascript");  // module scripts need it
    EXPECT_EQ(mime_type_for("/assets/editor.worker-x.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/INDEX.CSS"), "text/css");
    EXPECT_EQ(mime_type_for("/assets/codicon-x.ttf"), "font/ttf");
    EXPECT_EQ(mime_type_for("/assets/x.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("/assets.d/noext"), "application/octet-stream");
}

// The attribute goes right after the root tag's name, before any existing attribute or line break,
// and the tag name is matched in either case. A page with no complete <html tag, or an empty page,
// comes back unchanged.
TEST(ShellAssets, StartPageCarriesTheMasterPasswordAnswerOnItsRootElement) {
    struct Case {
        const char* page;
        bool exists;
        const char* served;
    };
    const Case cases[] = {
        {"<!doctype html>\n<html lang=\"en\"><head></head></html>", true,
         "<!doctype html>\n<html data-master-password=\"true\" lang=\"en\"><head></head></html>"},
        {"<HTML>\n<body></body>", false, "<HTML data-master-password=\"false\">\n<body></body>"},
        {"<html\n  lang=\"en\">", false, "<html data-master-password=\"false\"\n  lang=\"en\">"},
        // Only the root element's own tag, not a longer name that starts alike.
        {"<htmlish></htmlish><html>", true,
         "<htmlish></htmlish><html data-master-password=\"true\">"},
        {"<body>no root tag</body>", true, "<body>no root tag</body>"},
        {"<html", true, "<html"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_with_master_password(c.page, c.exists), c.served) << c.page;
    }
}

// Scheme and host match in either case, and only a path, query or fragment may follow. A port,
// user info, a longer host, another scheme or the origin hidden in a query all fail, so the match
// must be at the start of the text and cover the whole authority.
TEST(ShellOrigin, OnlyTheAppsOwnOriginCounts) {
    const std::vector<std::string> own = {
        "keldarion://localhost",
        "keldarion://localhost/",
        "keldarion://localhost/index.html",
        "KELDARION://LOCALHOST/index.html",
        "keldarion://localhost?x=1",
        "keldarion://localhost#top",
    };
    const std::vector<std::string> foreign = {
        "",
        "about:blank",
        "keldarion:localhost",
        "keldarion://localhost.evil.example/",
        "keldarion://localhost:8080/",
        "keldarion://user@localhost/",
        "keldarion://evil/?keldarion://localhost",
        "keldarion-x://localhost/",
        "http://localhost/",
        "file:///index.html",
    };
    for (const auto& u : own) EXPECT_TRUE(is_app_origin(u)) << u;
    for (const auto& u : foreign) EXPECT_FALSE(is_app_origin(u)) << u;
}

// Only http, https, mailto and tel pass, and each needs something after the scheme: a host for web
// links, an address for mail. Leading spaces, inner spaces and control bytes such as a newline or
// DEL refuse the whole link.
TEST(ShellLinks, OnlyWebMailAndPhoneLinksLeaveTheApp) {
    const std::vector<std::string> allowed = {
        "https://example.com",      "http://example.com/a?b#c", "HTTPS://EXAMPLE.COM",
        "mailto:admin@example.com", "tel:+441234567",
    };
    const std::vector<std::string> refused = {
        "",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "keldarion://localhost/index.html",
        "data:text/html,<b>x</b>",
        "ftp://example.com/",
        "smb://server/share",
        "https://",
        "https:example.com",
        "mailto:",
        " https://example.com",
        "https://example.com/a b",
        "https://example.com/\n--flag",
        "https://example.com/\x7f",
    };
    for (const auto& u : allowed) EXPECT_TRUE(is_external_link_allowed(u)) << u;
    for (const auto& u : refused) EXPECT_FALSE(is_external_link_allowed(u)) << u;
}

TEST(ShellScope, OnlyExactlyThePickedPathsArePermitted) {
    // A fresh scope permits nothing.
    PathScope scope;
    EXPECT_FALSE(scope.permits("/home/u/sessions.keldarion"));
    scope.allow("/home/u/sessions.keldarion");
    // allow drops relative paths and paths with .. segments, so later permits on them still fail.
    scope.allow("relative.csv");           // never picked that way; ignored
    scope.allow("/home/u/../etc/passwd");  // ignored as well
    EXPECT_TRUE(scope.permits("/home/u/sessions.keldarion"));
    // permits compares the exact text with no normalising. The last entry is 28 bytes, the allowed
    // path plus a NUL and x, and it must not match even though a C-string reading of it would.
    const std::vector<std::string> refused = {
        "",
        "relative.csv",
        "/home/u/sessions.keldarion2",
        "/home/u",
        "/home/u/./sessions.keldarion",
        "/home/u/x/../sessions.keldarion",  // x may be a symbolic link to anywhere
        "/home/u/../etc/passwd",
        std::string("/home/u/sessions.keldarion\0x", 28),
    };
    for (const auto& p : refused) EXPECT_FALSE(scope.permits(p)) << p;
}

// id must be a JSON number (the string "1" fails) and cmd a string. Invalid JSON or a non-object
// is refused.
TEST(ShellIpc, RequestsNeedAnIdAndACommandName) {
    auto ok = parse_ipc_request(R"({"id": 7, "cmd": "unlock_store", "args": {"password": "x"}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, Json(7));
    EXPECT_EQ(ok->cmd, "unlock_store");
    EXPECT_EQ(ok->args, Json({{"password", "x"}}));

    // A missing or null args becomes an empty object, so handlers can index args without a null
    // check.
    for (const char* no_args :
         {R"({"id": 1, "cmd": "c"})", R"({"id": 1, "cmd": "c", "args": null})"}) {
        auto r = parse_ipc_request(no_args);
        ASSERT_TRUE(r) << no_args;
        EXPECT_EQ(r->args, Json::object()) << no_args;
    }
    for (const char* bad : {"", "[1]", "{", R"({"cmd": "c"})", R"({"id": "1", "cmd": "c"})",
                            R"({"id": 1})", R"({"id": 1, "cmd": 5})"}) {
        EXPECT_FALSE(parse_ipc_request(bad)) << bad;
    }
}

// With the outer object and the args object, 125 brackets make 127 levels and pass, while 126
// brackets (128 levels) fail. The same 100000 brackets inside a string are plain text.
TEST(ShellIpc, DeepNestingIsRefusedAndBracketsInTextDoNotCount) {
    auto nested = [](int depth) {
        return R"({"id": 1, "cmd": "c", "args": {"a": )" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    EXPECT_TRUE(parse_ipc_request(nested(125)));
    EXPECT_FALSE(parse_ipc_request(nested(126)));
    EXPECT_FALSE(parse_ipc_request(nested(100000)));
    const std::string text(100000, '[');
    // The string opens with an escaped quote, so the decoded value is a quote followed by the
    // brackets.
    auto r = parse_ipc_request(R"({"id": 1, "cmd": "c", "args": {"t": "\")" + text + "\"}}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->args["t"], "\"" + text);
}

// Every text must travel as JSON data: the message is parsed back here as the page reads it.
Json delivered(const std::string& message) { return Json::parse(message); }

TEST(ShellIpc, RepliesAndEventsCarryServerTextsAsData) {
    // Holds a quote, U+2028, a closing script tag, a backtick template and a backslash; each must
    // come back unchanged after parsing, which shows reply_message and event_message escape them.
    const std::string hostile = "a\");alert(1);//\u2028</script>'`${x}\\";
    EXPECT_EQ(delivered(reply_message(Json(3), to_compact(Json(hostile)))),
              Json({{"kind", "reply"}, {"id", 3}, {"ok", true}, {"value", hostile}}));
    EXPECT_EQ(delivered(reply_message(Json(4), err("SFTP_NOT_FOUND: " + hostile))),
              Json({{"kind", "reply"},
                    {"id", 4},
                    {"ok", false},
                    {"error", "SFTP_NOT_FOUND: " + hostile}}));
    // The value argument is JSON text, not a plain string: "null" arrives as JSON null.
    EXPECT_EQ(delivered(reply_message(Json(5), std::string("null"))),
              Json({{"kind", "reply"}, {"id", 5}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(delivered(event_message("ssh-data-" + hostile, R"("aGk=")")),
              Json({{"kind", "event"}, {"name", "ssh-data-" + hostile}, {"payload", "aGk="}}));
    // A remote name that is not UTF-8 still yields a message (with the bytes replaced).
    Json bad = delivered(reply_message(Json(6), err(std::string("Failed: \xff\xfe name"))));
    // Only the shape is checked; which replacement is used for the bytes is left open.
    EXPECT_EQ(bad["ok"], false);
    EXPECT_TRUE(bad["error"].is_string());
}

}  // namespace
}  // namespace kd::shell

namespace kd::shell {
namespace {

// Each element must be a non-empty string. A non-list or a non-string element gives the list
// error, while an empty text gives its own message. total counts every element received.
TEST(ShellCloseQuestion, TakesAListOfTextsAndRefusesAnythingElse) {
    auto two = close_stakes_from(
        Json::array({"Unsaved changes to /etc/hosts (web)", "The upload of a.iso"}));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->texts, (std::vector<std::string>{"Unsaved changes to /etc/hosts (web)",
                                                    "The upload of a.iso"}));
    EXPECT_EQ(two->total, 2u);
    auto none = close_stakes_from(Json::array());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    const std::string list_error = "The close question needs a list of texts";
    const std::pair<Json, std::string> refused[] = {
        {Json(), list_error},
        {Json("text"), list_error},
        {Json::array({"a", 3}), list_error},
        {Json::array({"a", ""}), "A text of the close question is empty"},
    };
    for (const auto& [items, text] : refused) {
        auto r = close_stakes_from(items);
        ASSERT_FALSE(r) << items.dump().substr(0, 60);
        EXPECT_EQ(r.error(), text);
    }
}

// A long path or a flood of transfers is shortened, never refused: a refused list would leave
// the window on an older one, maybe empty, and the close would not ask.
TEST(ShellCloseQuestion, ShortensLongTextsAndListsInsteadOfRefusing) {
    const std::string ellipsis = "\u2026";
    // A text of exactly kMaxCloseStakeBytes is kept whole; a longer one keeps kMaxCloseStakeBytes
    // minus the 3 bytes of the ellipsis, then the ellipsis.
    const std::string exact(kMaxCloseStakeBytes, 'x');
    const std::string ascii = "Unsaved changes to /" + std::string(1200, 'd');
    // Two-byte letters put a boundary on every other byte; the cut must not split one.
    std::string letters = "Unsaved changes to /";
    while (letters.size() < 1500) letters += "\u00e9";
    auto shortened = close_stakes_from(Json::array({exact, ascii, letters}));
    ASSERT_TRUE(shortened);
    ASSERT_EQ(shortened->texts.size(), 3u);
    EXPECT_EQ(shortened->texts[0], exact);
    EXPECT_EQ(shortened->texts[1],
              ascii.substr(0, kMaxCloseStakeBytes - ellipsis.size()) + ellipsis);
    const std::string& cut = shortened->texts[2];
    // For two-byte letters the cut may stop one byte short so that no letter is split, which is
    // why both bounds are checked and the result must still be valid UTF-8.
    EXPECT_LE(cut.size(), kMaxCloseStakeBytes);
    EXPECT_GE(cut.size(), kMaxCloseStakeBytes - 1);
    EXPECT_FALSE(utf8_error(cut)) << *utf8_error(cut);
    EXPECT_EQ(cut.substr(cut.size() - ellipsis.size()), ellipsis);
    EXPECT_EQ(
        letters.compare(0, cut.size() - ellipsis.size(), cut, 0, cut.size() - ellipsis.size()), 0);

    std::vector<std::string> many;
    // 250 texts are kept down to kMaxCloseStakes; the last kept one being f200 shows that is 200.
    // total stays 250, and the detail's "and 242 more" is 250 minus the 8 shown, so it counts from
    // total, not from the kept list.
    for (std::size_t i = 1; i <= kMaxCloseStakes + 50; ++i) many.push_back("f" + std::to_string(i));
    auto capped = close_stakes_from(Json(many));
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->texts.size(), kMaxCloseStakes);
    EXPECT_EQ(capped->total, kMaxCloseStakes + 50);
    EXPECT_EQ(capped->texts.back(), "f200");
    EXPECT_NE(close_question_detail(*capped).find("\u2022 f8\nand 242 more"), std::string::npos);
}

TEST(ShellCloseQuestion, DetailListsWhatIsLostAndCountsTheRest) {
    // A heading line, then one bullet per text joined by newlines, with no count line when
    // everything fits.
    EXPECT_EQ(close_question_detail({{"Unsaved changes to /a", "The upload of b"}, 2}),
              "Quitting now loses:\n\u2022 Unsaved changes to /a\n\u2022 The upload of b");
    CloseStakes many;
    // With 11 texts, the first 8 are listed and the remaining 3 are counted, so f9 never appears.
    for (int i = 1; i <= 11; ++i) many.texts.push_back("f" + std::to_string(i));
    many.total = many.texts.size();
    const std::string detail = close_question_detail(many);
    EXPECT_NE(detail.find("\u2022 f8\nand 3 more"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("f9"), std::string::npos);
}

}  // namespace
}  // namespace kd::shell
