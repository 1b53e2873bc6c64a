// Remote paths the server may hold but a careless client mangles or chokes on: names that are
// not UTF-8, a NUL inside a path, and files that are not regular (a FIFO stalls the server).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "files/remote_names.hpp"
#include "support/in_process_app.hpp"
#include "support/sftp_driver_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;
using kdtest::put;

// Each name is shown as text and read back from that text. The shown text must be valid UTF-8, and
// it must give back exactly the original bytes. No two raw names may share a shown text. The names
// mix valid UTF-8, stray and cut-off bytes, and valid names built from the same bytes an escape
// would produce, so an escape that looked like an ordinary name would collide here.
TEST(RemoteNames, EveryByteStringComesBackAndEscapesStayDistinct) {
    const std::string names[] = {"plain",
                                 "caf\xc3\xa9",
                                 "bad\xffx",
                                 "bad\xef\xbf\xbdx",
                                 "\x80\xc3",
                                 "cut\xe2\x82",
                                 "\xef\x9f\xbf",
                                 "\xef\x9e\x80 and \x80",
                                 "\xed\xa0\x80",
                                 "\xf0\x9f\x98\x80",
                                 std::string("\xef\x9f", 2)};
    // Maps shown text to raw name. `emplace` returns false when the key is already present, so a
    // second raw name that shows like an earlier one fails and prints both.
    std::map<std::string, std::string> seen;
    for (const auto& raw : names) {
        std::string text = kd::remote_name_to_text(raw);
        EXPECT_FALSE(kd::utf8_error(text)) << raw;
        // ASSERT_TRUE returns from the test on failure, so `*back` is never dereferenced when the
        // conversion failed.
        auto back = kd::remote_path_from_text(text);
        ASSERT_TRUE(back) << raw;
        EXPECT_EQ(*back, raw);
        EXPECT_TRUE(seen.emplace(text, raw).second) << raw << " shown like " << seen[text];
    }
    // Only the invalid byte becomes an escape; the ASCII letters around it are kept as they are.
    EXPECT_EQ(kd::remote_name_to_text("bad\xffx"), "bad\xef\x9f\xbfx");  // U+F7FF
    // Valid UTF-8 passes through unchanged, so ordinary names are shown exactly as stored.
    EXPECT_EQ(kd::remote_name_to_text("caf\xc3\xa9"), "caf\xc3\xa9");
    // The explicit length 3 keeps the NUL inside the string, since a plain literal would end at
    // it. Converting text back to a path refuses the NUL with this exact message.
    EXPECT_EQ(kd::remote_path_from_text(std::string("a\0b", 3)).error(),
              "Invalid path: contains a NUL character");
}

// `ready()` is called only after a test has put its files in `dir`. Every command afterwards names
// tab t1, whose connection and SFTP session `ready()` opens.
struct SftpPaths : kdtest::SftpDriverTest {
    void SetUp() override {
        kdtest::SftpDriverTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
    }
    void ready() {
        own(dir);
        connect("t1");
        open("t1");
    }
    // Maps each listed entry's shown name to the path the server returned for it; later commands
    // must be given that path back. Entries with equal names would overwrite each other, so the
    // size checks count distinct names.
    std::map<std::string, std::string> listed_paths() {
        auto r = call("sftp_list_dir", {{"tabId", "t1"}, {"path", dir.string()}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        std::map<std::string, std::string> m;
        for (const auto& e : r["value"]) m[e["name"]] = e["path"];
        return m;
    }
};

// `raw` holds a byte that is not UTF-8, while `twin` and `pua` are valid names. Each file holds
// its own content, so a path that reached the wrong file shows up as the wrong text.
TEST_F(SftpPaths, NamesThatAreNotUtf8AddressOnlyTheirOwnFile) {
    const std::string raw = "bad\xffx", twin = "bad\xef\xbf\xbdx", pua = "pua\xef\x9f\xbf";
    put(dir / raw, "raw");
    put(dir / twin, "twin");
    put(dir / pua, "pua");
    fs::create_directory(dir / "sub");
    ready();

    auto paths = listed_paths();
    // Four entries: the three files and the folder `sub`.
    ASSERT_EQ(paths.size(), 4u);
    for (const auto& [name, path] : paths)
        EXPECT_EQ(path, kd::remote_name_to_text((dir / "").string()) + name);
    // Raw and `pua` are listed under their escaped texts. `twin` is listed under its own bytes,
    // and its key has to match the listing, otherwise the ASSERT below stops the test.
    const std::map<std::string, std::string> content = {{kd::remote_name_to_text(raw), "raw"},
                                                        {twin, "twin"},
                                                        {kd::remote_name_to_text(pua), "pua"}};
    for (const auto& [name, text] : content) {
        ASSERT_TRUE(paths.count(name)) << name;
        // Reading by the listed path shows that the escaped path leads back to the original bytes
        // and not to the twin.
        auto r = call("sftp_read_file", {{"tabId", "t1"}, {"path", paths[name]}});
        EXPECT_EQ(r["value"], text) << name << ": " << r.dump();
    }

    // Copy, rename and delete reach the listed file, and a name typed with the escapes gets
    // exactly those bytes.
    const std::string shown = kd::remote_name_to_text(raw);
    // Copying by the shown path must create the copy in `sub` under the raw bytes, not under the
    // escape text.
    EXPECT_TRUE(
        call("sftp_copy",
             {{"tabId", "t1"}, {"sourcePath", paths[shown]}, {"destDir", (dir / "sub").string()}})
            .value("ok", false));
    EXPECT_EQ(kdtest::read_text(dir / "sub" / raw), "raw");
    // The new name is typed text ending in an escape. The file must land under the single byte
    // that escape stands for, which the following read checks as `new\xfe`.
    EXPECT_TRUE(call("sftp_rename", {{"tabId", "t1"},
                                     {"oldPath", paths[kd::remote_name_to_text(pua)]},
                                     {"newPath", (dir / "new").string() + "\xef\x9f\xbe"}})
                    .value("ok", false));
    EXPECT_EQ(kdtest::read_text(dir / "new\xfe"), "pua");
    // Deleting through the escaped path removes only `raw`; `twin`, which differs only in those
    // bytes, keeps its content.
    EXPECT_TRUE(call("sftp_delete", {{"tabId", "t1"}, {"path", paths[shown]}}).value("ok", false));
    EXPECT_FALSE(fs::exists(dir / raw));
    EXPECT_EQ(kdtest::read_text(dir / twin), "twin");
}

// Every command is refused in every path argument that carries a NUL, whether source or
// destination. Afterwards the session still serves ordinary requests.
TEST_F(SftpPaths, ANulInAPathIsRefusedAndTheSessionLivesOn) {
    put(dir / "f", "f");
    fs::create_directory(dir / "sub");
    ready();
    kdtest::TempDir local;
    put(local.path() / "up", "up");
    // `std::string("/f\0x", 4)` keeps the NUL and the `x` after it. Without the length, the path
    // would end at `/f` and name an existing file.
    const std::string d = dir.string(), nul = d + std::string("/f\0x", 4);
    const std::pair<const char*, Json> calls[] = {
        {"sftp_list_dir", {{"tabId", "t1"}, {"path", nul}}},
        {"sftp_read_file", {{"tabId", "t1"}, {"path", nul}}},
        {"sftp_write_file", {{"tabId", "t1"}, {"path", nul}, {"content", "x"}}},
        {"sftp_mkdir", {{"tabId", "t1"}, {"path", nul}}},
        {"sftp_rename", {{"tabId", "t1"}, {"oldPath", nul}, {"newPath", d + "/g"}}},
        {"sftp_rename", {{"tabId", "t1"}, {"oldPath", d + "/f"}, {"newPath", nul}}},
        {"sftp_delete", {{"tabId", "t1"}, {"path", nul}}},
        {"sftp_copy", {{"tabId", "t1"}, {"sourcePath", nul}, {"destDir", d + "/sub"}}},
        {"sftp_copy", {{"tabId", "t1"}, {"sourcePath", d + "/f"}, {"destDir", nul}}},
        {"sftp_move", {{"tabId", "t1"}, {"sourcePath", nul}, {"destDir", d + "/sub"}}},
        {"sftp_move", {{"tabId", "t1"}, {"sourcePath", d + "/f"}, {"destDir", nul}}},
        {"sftp_upload",
         {{"tabId", "t1"}, {"localPath", (local.path() / "up").string()}, {"remotePath", nul}}},
        {"sftp_download",
         {{"tabId", "t1"}, {"remotePath", nul}, {"localPath", (local.path() / "down").string()}}},
    };
    // One refusal per entry. The command name is printed so a failing slot can be told apart.
    for (const auto& [cmd, args] : calls)
        EXPECT_EQ(error(cmd, args), "Invalid path: contains a NUL character") << cmd;
    // After thirteen refusals, a read still answers on the same session. The listing still holds
    // just `f` and `sub`, so no refused command created anything.
    auto r = call("sftp_read_file", {{"tabId", "t1"}, {"path", d + "/f"}});
    EXPECT_EQ(r["value"], "f") << r.dump();
    EXPECT_EQ(listed_paths().size(), 2u);
}

// A FIFO, a link to it, and a regular file named `pipe` in `src`. Copying that file into `dir`
// would have to write over the FIFO.
TEST_F(SftpPaths, FilesThatAreNotRegularAreNeverOpened) {
    // mkfifo returns 0 on success; the FIFO gets mode 0644.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    fs::create_symlink("pipe", dir / "to-pipe");
    fs::create_directory(dir / "src");
    put(dir / "src" / "pipe", "a file named like the pipe");
    ready();
    kdtest::TempDir local;
    put(local.path() / "up", "up");
    const std::string pipe = (dir / "pipe").string(), link = (dir / "to-pipe").string();
    const std::pair<const char*, Json> calls[] = {
        {"sftp_read_file", {{"tabId", "t1"}, {"path", pipe}}},
        {"sftp_read_file", {{"tabId", "t1"}, {"path", link}}},
        {"sftp_write_file", {{"tabId", "t1"}, {"path", pipe}, {"content", "x"}}},
        {"sftp_write_file", {{"tabId", "t1"}, {"path", link}, {"content", "x"}}},
        {"sftp_upload",
         {{"tabId", "t1"}, {"localPath", (local.path() / "up").string()}, {"remotePath", pipe}}},
        {"sftp_copy",
         {{"tabId", "t1"},
          {"sourcePath", (dir / "src" / "pipe").string()},
          {"destDir", dir.string()}}},
    };
    // Matched to `calls` by index. Reads report the open, writes and uploads report the create,
    // and the copy names its destination path.
    const std::string errors[] = {
        "Failed to open remote file: Not a regular file",
        "Failed to open remote file: Not a regular file",
        "Failed to create remote file: Not a regular file",
        "Failed to create remote file: Not a regular file",
        "Failed to create remote file: Not a regular file",
        "Failed to create " + pipe + ": Not a regular file",
    };
    for (std::size_t i = 0; i < std::size(calls); ++i)
        EXPECT_EQ(error(calls[i].first, calls[i].second), errors[i]) << calls[i].first << " " << i;
    // The server's SFTP process was never blocked: the session still answers.
    EXPECT_EQ(listed_paths().size(), 3u);
    // lstat looks at `pipe` itself. It must still be a FIFO, so no refused write replaced it with
    // a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
