/*
 * Exercises the session store and the file helpers it writes through, using their public calls and
 * then checking files on disk, modes, exact error texts and in-memory state. Most tests use
 * StoreFixture, which opens a store over a fresh temporary folder and injects a clock that returns
 * the fixture's field t. Tests move time by adding to t before calling the idle-lock and back-off
 * checks. Changes go in through update or commit, and a second store opened over the same folder
 * shows what was written. Parsing of master.json and credentials.json is checked through tables of
 * inputs paired with an expected value or exact error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "core/private_files.hpp"
#include "core/unique_fd.hpp"
#include "session_store/session_store.hpp"
#include "session_store/tree.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kdtest::read_text;
using kdtest::write_text;

// Keeps the permission bits plus the setuid, setgid and sticky bits (mask 07777), so a comparison
// with 0600 or 0700 ignores the file-type bits. A failed stat is recorded as a test failure, and
// the zeroed struct then yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Only the id varies between calls, so tests can tell folders apart by id while the other fields
// stay fixed.
kd::Folder folder(const std::string& id) { return kd::Folder{id, "F", std::nullopt, "", 0}; }

// A change of both data files.
auto add_folder_and_credential = [](kd::AppData& d, kd::CredentialMap& c) {
    // The suffix is the current folder count, so repeated calls add f0, f1 and so on, each with a
    // distinct id.
    d.folders.push_back(folder("f" + std::to_string(d.folders.size())));
    // Assigning to a fixed name means repeated calls leave one credential while the folder list
    // grows.
    c["s1"] = "tok";
};

// All 32 bytes equal fill, so fixed_key(1) and fixed_key(2) are distinct keys that come out the
// same on every call.
kd::VaultKey fixed_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> b{};
    b.fill(fill);
    return kd::VaultKey(b);
}

// A store over a fresh folder with a clock that only moves when told.
struct StoreFixture : ::testing::Test {
    // Members initialise in declaration order: tmp, then dir inside it, then t, then s. The call
    // to open() for s needs dir and t to be set already.
    kdtest::TempDir tmp;
    fs::path dir = tmp / ".keldarion";
    // Starts ten hours past the clock's zero. Tests only ever add to it.
    kd::SteadyTime t = kd::SteadyTime{} + 10h;
    kd::SessionStore s = open();

    kd::SessionStore open() {
        auto store = kd::SessionStore::open(dir);
        // The lambda captures this, so every store made by open() reads the fixture's current t. A
        // store opened later in a test, or moved into a StoreHandle, sees the same time.
        store.set_clock([this] { return t; });
        return store;
    }
};

// ---- Files ------------------------------------------------------------------------------

TEST_F(StoreFixture, OpensEmptyAndLockedWithoutFiles) {
    EXPECT_TRUE(s.app_data().sessions.empty());
    EXPECT_TRUE(s.app_data().folders.empty());
    EXPECT_TRUE(s.credential_map().empty());
    EXPECT_FALSE(s.unlocked());
    EXPECT_EQ(s.failed_attempts(), 0u);
    // Both paths are derived from the folder given to open, whether or not the files exist.
    EXPECT_EQ(s.master_path(), dir / "master.json");
    EXPECT_EQ(s.session_key_path(), dir / "session.key");
    EXPECT_FALSE(fs::exists(dir / "data.json"));  // nothing is written at open
}

TEST(DataFolder, FollowsHomeAndSurvivesAFolderThatCannotBeMade) {
    kdtest::TempDir tmp;
    const char* old = std::getenv("HOME");
    // Saved before HOME is changed so it can be put back once the two lookups are done.
    std::string saved = old ? old : "";
    ::setenv("HOME", tmp.path().c_str(), 1);
    EXPECT_EQ(kd::SessionStore::default_data_dir(), tmp / ".keldarion");
    ::setenv("HOME", "", 1);  // no usable $HOME: the passwd entry's home
    // Only the last component is checked, because the home from the passwd entry is not fixed by
    // the test.
    EXPECT_EQ(kd::SessionStore::default_data_dir().filename(), ".keldarion");
    if (old) ::setenv("HOME", saved.c_str(), 1);

    // A plain file named file makes any path below it impossible to create, which gives the "Not a
    // directory" seen in both messages.
    write_text(tmp / "file", "");
    const fs::path bad = tmp / "file" / ".keldarion";
    testing::internal::CaptureStderr();
    // Open still returns a store after reporting the failure on stderr. Its paths stay usable, and
    // the error surfaces again at each save.
    auto store = kd::SessionStore::open(bad);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create data directory " + bad.string() + ": Not a directory\n");
    EXPECT_EQ(store.master_path(), bad / "master.json");
    // Every save says which folder could not be made, and why.
    EXPECT_EQ(kd::save_folder(store, folder("f1")).error(),
              "Could not create the data folder " + bad.string() + ": Not a directory");
}

TEST(PrivateFiles, ModesHoldWhateverTheUmask) {
    kdtest::TempDir tmp;
    // With a umask of zero, new files get whatever mode the creating call asks for, so the 0700
    // and 0600 checked below come from the store itself.
    mode_t old = ::umask(0);
    const fs::path dir = tmp / "data";
    auto store = kd::SessionStore::open(dir);
    ASSERT_TRUE(store.update(add_folder_and_credential));
    // This change carries only a session key, so session.key joins the two data files written by
    // the update above.
    kd::StoreChange key;
    key.session_key = "{}";
    ASSERT_TRUE(store.commit(std::move(key)));
    ::umask(old);
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* f : {"data.json", "credentials.json", "session.key"})
        EXPECT_EQ(mode_of(dir / f), 0600u) << f;

    // An existing file with a wider mode is tightened on its next write.
    ::chmod((dir / "session.key").c_str(), 0644);
    ASSERT_TRUE(kd::write_private_file(dir / "session.key", "x"));
    EXPECT_EQ(mode_of(dir / "session.key"), 0600u);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    // The folder loses only what is looser than private: a read-only one stays read-only.
    for (auto [mode, kept] : {std::pair{0755u, 0700u}, {0550u, 0500u}, {0500u, 0500u}}) {
        ::chmod(dir.c_str(), mode);
        // The expected mode is the given mode with the group and other bits cleared: 0755 gives
        // 0700, and 0550 gives 0500. Owner bits are never added, so 0500 stays 0500.
        ASSERT_TRUE(kd::ensure_private_dir(dir));
        EXPECT_EQ(mode_of(dir), kept) << std::oct << mode;
    }
    ::chmod(dir.c_str(), 0700);
}

TEST(PrivateFiles, WritesDoNotFollowSymlinks) {
    kdtest::TempDir tmp;
    write_text(tmp / "victim", "keep");
    // The link sits at the target name itself. The write must refuse rather than write through it
    // to victim.
    fs::create_symlink(tmp / "victim", tmp / "link.json");
    EXPECT_FALSE(kd::write_private_file(tmp / "link.json", "x"));
    // This link sits at other.tmp, next to the target other.json. The atomic write must still
    // fail, and victim must keep its content.
    fs::create_symlink(tmp / "victim", tmp / "other.tmp");
    EXPECT_FALSE(kd::write_private_file_atomic(tmp / "other.json", "x"));
    EXPECT_EQ(read_text(tmp / "victim"), "keep");
}

// The descriptor owner: one close per descriptor, whichever way it leaves.
TEST(PrivateFiles, DescriptorOwnerClosesExactlyOnce) {
    // F_GETFD fails with -1 on a descriptor that is not open, so this tells whether the number is
    // still open.
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    kd::UniqueFd a(first);
    kd::UniqueFd b(std::move(a));
    // A moved-from owner tests false, so its destructor has nothing to close.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first);
    { kd::UniqueFd gone = std::move(b); }
    // The inner scope destroyed gone, the last owner of first, so first is closed by now.
    EXPECT_FALSE(is_open(first));

    kd::UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int second = held.get();
    kd::UniqueFd replacing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    held = std::move(replacing);  // the descriptor held before goes
    EXPECT_FALSE(is_open(second));
    // release hands the number back without closing it and leaves held empty. The caller now owns
    // it, which is why close_fd follows.
    const int kept = held.release();
    EXPECT_FALSE(held);
    EXPECT_TRUE(is_open(kept));
    EXPECT_EQ(kd::close_fd(kept), 0);
    // A failed close is reported, and the owner holds nothing afterwards.
    kd::UniqueFd stale(kept);
    // stale wraps a number that is already closed. close returns the errno, EBADF, and empties the
    // owner, so a second close has nothing to do and returns 0.
    EXPECT_EQ(stale.close(), EBADF);
    EXPECT_FALSE(stale);
    EXPECT_EQ(stale.close(), 0);
}

// Files of the user's (exports): a new one is private, an existing one keeps its mode, and
// names of the user's that look like temporary files are never touched.
TEST(UserFiles, ReplaceKeepsModesAndTouchesNoOtherName) {
    kdtest::TempDir tmp;
    write_text(tmp / "victim", "keep");
    // There are two traps beside the target: a link named out.tmp that points at victim, and a
    // user file named out.json.tmp. The replacement must neither write nor remove either of them.
    fs::create_symlink(tmp / "victim", tmp / "out.tmp");
    write_text(tmp / "out.json.tmp", "mine");
    ASSERT_TRUE(kd::replace_user_file(tmp / "out.json", "new"));
    EXPECT_EQ(read_text(tmp / "out.json"), "new");
    // A file that did not exist before is created as 0600.
    EXPECT_EQ(mode_of(tmp / "out.json"), 0600u);
    ::chmod((tmp / "out.json").c_str(), 0644);
    ASSERT_TRUE(kd::replace_user_file(tmp / "out.json", "again"));
    EXPECT_EQ(read_text(tmp / "out.json"), "again");
    // An existing file keeps the 0644 it was given above across a replace.
    EXPECT_EQ(mode_of(tmp / "out.json"), 0644u);
    ASSERT_TRUE(kd::replace_user_file(tmp / "a.tmp", "ends in tmp"));
    EXPECT_EQ(read_text(tmp / "a.tmp"), "ends in tmp");
    EXPECT_EQ(read_text(tmp / "victim"), "keep");
    EXPECT_EQ(read_text(tmp / "out.json.tmp"), "mine");
    // The parent folder does not exist, so the replace fails.
    EXPECT_FALSE(kd::replace_user_file(tmp / "no-such-dir" / "x", "x"));
    // The folder should hold five entries: victim, out.tmp, out.json.tmp, out.json and a.tmp. A
    // sixth would be a leftover staged file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 5u) << "no temporary file is left behind";
}

TEST_F(StoreFixture, ChangesWriteTheDataFilesInThePrettyForm) {
    ASSERT_TRUE(s.update(add_folder_and_credential));
    // The expected text fixes the two-space indent and the absence of a trailing newline.
    EXPECT_EQ(read_text(dir / "credentials.json"),
              "{\n  \"passwords\": {\n    \"s1\": \"tok\"\n  }\n}");
    EXPECT_EQ(read_text(dir / "data.json"), kd::to_json_pretty(s.app_data()));
    ASSERT_TRUE(s.update([](kd::AppData&, kd::CredentialMap& c) { c.clear(); }));
    // An empty map is written as {} on the same line as its key.
    EXPECT_EQ(read_text(dir / "credentials.json"), "{\n  \"passwords\": {}\n}");

    // What was written is what the next start reads.
    ASSERT_TRUE(s.update([](kd::AppData&, kd::CredentialMap& c) {
        // A key containing a quote, a newline and non-ASCII UTF-8 bytes checks that escaping
        // survives a write and a fresh read.
        c = {{"a", "1"}, {"b\"\n\xc3\xa9", "2"}};
    }));
    // open() builds a second store over the same folder, so equality here shows the file contents
    // were read back intact.
    EXPECT_EQ(open().credential_map(), s.credential_map());
}

TEST_F(StoreFixture, AFailingWriteLeavesThePreviousFilesIntact) {
    ASSERT_TRUE(s.update([](kd::AppData& d, kd::CredentialMap& c) {
        d.sessions.push_back(kd::Session{});
        c["s1"] = "old";
    }));
    const std::string data_before = read_text(dir / "data.json");
    const std::string creds_before = read_text(dir / "credentials.json");

    // A folder where a staged file must go fails the change, even for root: neither file nor
    // memory changes, and no staged file or journal is left.
    auto change = [](kd::AppData& d, kd::CredentialMap& c) {
        c["s1"] = "new";
        d.folders.push_back(kd::Folder{"f", "F", std::nullopt, "", 0});
    };
    // A directory at the staged name makes the change fail with "Is a directory". Each name is
    // tried in turn so that both the data side and the credentials side are covered.
    for (const char* blocked : {"data.new", "credentials.new"}) {
        SCOPED_TRACE(blocked);
        fs::create_directory(dir / blocked);
        auto r = s.update(change);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Not saved: Is a directory");
        EXPECT_EQ(read_text(dir / "data.json"), data_before);
        EXPECT_EQ(read_text(dir / "credentials.json"), creds_before);
        EXPECT_EQ(s.credential_map().at("s1"), "old");
        EXPECT_TRUE(s.app_data().folders.empty());
        fs::remove(dir / blocked);
        // Only data.json and credentials.json should remain: the blocking folder was removed just
        // above, and no staged file or journal may be left.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
        EXPECT_EQ(entries, 2u) << "nothing staged is left";
    }
    // With nothing blocking, the same change goes through, and two fresh stores read its results
    // from disk.
    ASSERT_TRUE(s.update(change));
    EXPECT_EQ(s.credential_map().at("s1"), "new");
    EXPECT_EQ(open().credential_map().at("s1"), "new");
    EXPECT_EQ(open().app_data().folders.size(), 1u);
}

TEST_F(StoreFixture, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    // master.json is a non-empty directory, so renaming the staged file over it fails.
    fs::create_directories(dir / "master.json" / "inside");  // a rename over it fails
    kd::StoreChange change;
    change.master = kd::MasterFile{"c2FsdA==", "t", 2, std::nullopt};
    auto r = s.commit(std::move(change));
    ASSERT_FALSE(r);
    // rfind at position 0 checks the prefix only. The text after it is not fixed by the test.
    EXPECT_EQ(r.error().rfind("Not saved: ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::is_directory(dir / "master.json" / "inside"));
    // The staged master.new must be removed after the failed rename.
    EXPECT_FALSE(fs::exists(dir / "master.new"));
}

TEST_F(StoreFixture, UnreadableDataFilesAreSetAsideNotOverwritten) {
    // A truncated JSON array here and bytes that are not UTF-8 in the next file make both
    // unreadable. The store still opens, as empty.
    write_text(dir / "data.json", "{\"sessions\": [oops");
    write_text(dir / "credentials.json", "\xff\xfe not utf-8");
    auto reopened = open();
    EXPECT_TRUE(reopened.app_data().sessions.empty());
    EXPECT_TRUE(reopened.credential_map().empty());
    // The first save is where the unreadable files would otherwise be overwritten. They must show
    // up instead under a name containing .corrupt-.
    ASSERT_TRUE(reopened.update(add_folder_and_credential));

    std::map<std::string, std::string> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // The part before .corrupt- is the original file name, so the map is keyed by data.json
        // and credentials.json whatever suffix follows.
        if (name.find(".corrupt-") != std::string::npos)
            aside[name.substr(0, name.find(".corrupt-"))] = read_text(e.path());
    }
    EXPECT_EQ(aside["data.json"], "{\"sessions\": [oops");
    EXPECT_EQ(aside["credentials.json"], "\xff\xfe not utf-8");
}

// A name that is there but opens nothing (a link into a folder not mounted now) is no empty
// store: nothing is loaded, every save is refused with the system's words, and the link stays.
TEST_F(StoreFixture, ALinkToNothingIsAnErrorNotAnEmptyFile) {
    // The link's target folder does not exist yet, so the name exists as a link but opening it
    // gives "No such file or directory".
    fs::create_symlink(tmp / "elsewhere" / "data.json", dir / "data.json");
    auto reopened = open();
    auto r = reopened.update(add_folder_and_credential);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not saved: Failed to read data.json: No such file or directory");
    EXPECT_TRUE(fs::is_symlink(dir / "data.json"));
    // The save was refused before anything was written, so credentials.json was never created.
    EXPECT_FALSE(fs::exists(dir / "credentials.json"));
    // Once it leads somewhere, the next operation reads it.
    fs::create_directories(tmp / "elsewhere");
    // The file behind the link now holds a single folder, f9.
    write_text(tmp / "elsewhere" / "data.json",
               kd::to_json_pretty(kd::AppData{{}, {folder("f9")}, {}, {}}));
    kd::StoreHandle h;
    h.store = std::move(reopened);
    // with_store reads the now-reachable file before running the lambda, so the saved f1 joins f9
    // from the file, giving the two folders checked below.
    ASSERT_TRUE(kd::with_store(h, kd::StoreUse::Plain, [](kd::SessionStore& st) {
        return kd::save_folder(st, folder("f1"));
    }));
    EXPECT_EQ(h.store.app_data().folders.size(), 2u);
}

// ---- master.json ------------------------------------------------------------------------

TEST(MasterFile, WrittenFormHasFixedMemberOrderAndNoNullHint) {
    // Without a hint, the member is left out entirely rather than written as null. The members
    // come out in a fixed order.
    kd::MasterFile m{"c2FsdA==", "dG9r", 2, std::nullopt};
    EXPECT_EQ(kd::to_json_pretty(m),
              "{\n  \"salt\": \"c2FsdA==\",\n  \"verification_token\": \"dG9r\",\n  "
              "\"kdf_version\": 2\n}");
    // The quote and the tab must be escaped. The slash and the non-ASCII bytes are written as they
    // are.
    m.hint = "a \"b\"\t\xc3\xa9/";
    EXPECT_EQ(kd::to_json_pretty(m),
              "{\n  \"salt\": \"c2FsdA==\",\n  \"verification_token\": \"dG9r\",\n"
              "  \"kdf_version\": 2,\n  \"hint\": \"a \\\"b\\\"\\t\xc3\xa9/\"\n}");
    EXPECT_EQ(kd::master_file_from_text(kd::to_json_pretty(m)).value(), m);
}

TEST(MasterFile, Reading) {
    using M = kd::MasterFile;
    // Each case gives either a value or an exact error. The loop branches on whether value is set.
    const struct {
        const char* text;
        std::optional<M> value;
        const char* error;
    } cases[] = {
        {R"({"salt":"s","verification_token":"t","kdf_version":2,"hint":"h"})", M{"s", "t", 2, "h"},
         nullptr},
        {R"({"salt":"s","verification_hash":"t","kdf_version":2})", M{"s", "t", 2, {}}, nullptr},
        {R"({"salt":"s","verification_token":"t"})", M{"s", "t", 1, {}}, nullptr},
        {R"({"hint":null,"x":[1,{"y":2}],"verification_token":"t","salt":"s"})", M{"s", "t", 1, {}},
         nullptr},
        {R"( ["s","t",3,"h"] )", M{"s", "t", 3, "h"}, nullptr},
        {R"(["s","t"])", M{"s", "t", 1, {}}, nullptr},
        {R"({"salt":"s","verification_token":"t","verification_hash":"u"})",
         {},
         "duplicate field `verification_token` at line 1 column 57"},
        {R"({"salt":"s","salt":"s","verification_token":"t"})",
         {},
         "duplicate field `salt` at line 1 column 19"},
        {"{\n  \"verification_token\": \"t\"\n}", {}, "missing field `salt` at line 3 column 1"},
        {R"({"salt":"s"})", {}, "missing field `verification_token` at line 1 column 12"},
        {R"(["s"])",
         {},
         "invalid length 1, expected struct MasterFile with 4 elements at line 1 column 5"},
        {R"([])",
         {},
         "invalid length 0, expected struct MasterFile with 4 elements at line 1 column 2"},
        {R"(["s","t",2,null,5])", {}, "trailing characters at line 1 column 17"},
        {R"("s")", {}, "invalid type: string \"s\", expected struct MasterFile at line 1 column 3"},
        {R"({"salt":1,"verification_token":"t"})",
         {},
         "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"salt":"s","verification_token":"t","kdf_version":-1})",
         {},
         "invalid value: integer `-1`, expected u32 at line 1 column 53"},
        {R"({"salt":"s","verification_token":"t","kdf_version":4294967296})",
         {},
         "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
        {R"({"salt":"s","verification_token":"t","kdf_version":2.0})",
         {},
         "invalid type: floating point `2.0`, expected u32 at line 1 column 54"},
        {R"({"salt":"s","verification_token":"t"} x)",
         {},
         "trailing characters at line 1 column 39"},
        {"\xef\xbb\xbf{}", {}, "expected value at line 1 column 1"},
        {R"({"salt":"s",})", {}, "trailing comma at line 1 column 13"},
        {R"({"salt" "s"})", {}, "expected `:` at line 1 column 9"},
        {R"({"salt":"s")", {}, "EOF while parsing an object at line 1 column 11"},
        {"not json", {}, "expected ident at line 1 column 2"},
        {"", {}, "EOF while parsing a value at line 1 column 0"},
    };
    // The table shows what is accepted. verification_hash is read in place of verification_token,
    // a missing kdf_version reads as 1, and unknown members and a null hint are skipped. A
    // positional array of two to four items fills the fields in order. Giving both token names
    // counts as a duplicate field.
    for (const auto& c : cases) {
        auto r = kd::master_file_from_text(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(MasterFile, DeepNestingInAnIgnoredMemberIsRefused) {
    // Depth is limited even inside a member that would otherwise be ignored: 200 nested arrays are
    // refused rather than skipped.
    std::string deep = R"({"salt":"s","verification_token":"t","x":)" + std::string(200, '[') +
                       std::string(200, ']') + "}";
    auto r = kd::master_file_from_text(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("recursion limit exceeded", 0), 0u) << r.error();
}

TEST(CredentialsFile, Reading) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"passwords":{"a":"1"}})", nullptr},
        {R"([{"a":"1"}])", nullptr},
        {R"({})", "missing field `passwords` at line 1 column 2"},
        {R"({"passwords":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
        {R"({"passwords":{"a":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 19"},
        {R"([])",
         "invalid length 0, expected struct CredentialsFile with 1 element at line 1 column 2"},
        {R"(null)", "invalid type: null, expected struct CredentialsFile at line 1 column 4"},
    };
    // Every accepted case must yield the single pair a to 1. In the array form, the passwords map
    // is the only element.
    for (const auto& c : cases) {
        auto r = kd::credentials_from_text(c.text);
        if (!c.error) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, (kd::CredentialMap{{"a", "1"}})) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST_F(StoreFixture, ReadMasterFileErrors) {
    auto missing = s.read_master_file();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read master.json: No such file or directory");
    // This 26-character text has no salt. The parse error reports column 26, the closing brace,
    // where the missing field is noticed.
    write_text(dir / "master.json", R"({"verification_token":"t"})");
    EXPECT_EQ(s.read_master_file().error(),
              "Failed to parse master.json: missing field `salt` at line 1 column 26");
}

// ---- The vault key, the idle lock and the back-off ---------------------------------------

TEST_F(StoreFixture, IdleLockAtTheBoundary) {
    s.set_vault_key(fixed_key(1));
    s.mark_activity();
    // Three failures are recorded first to show that locking leaves the back-off count and its
    // stamp alone.
    for (int i = 0; i < 3; ++i) kd::record_failed_attempt(s);

    // 1800 seconds is the idle limit here. Reaching it exactly does not lock, but one nanosecond
    // more does.
    t += 1800s;
    testing::internal::CaptureStderr();
    kd::check_auto_lock(s);
    EXPECT_TRUE(s.unlocked());  // exactly the limit does not lock

    t += 1ns;
    kd::check_auto_lock(s);
    kd::check_auto_lock(s);  // already locked: says nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Auto-locked after inactivity timeout\n");
    EXPECT_FALSE(s.unlocked());
    // Locking clears the activity stamp as well as the key.
    EXPECT_FALSE(s.last_activity());
    EXPECT_EQ(s.failed_attempts(), 3u);
    EXPECT_TRUE(s.last_failed_attempt());
}

TEST_F(StoreFixture, IdleLockNeedsAStampAndActivityRestartsIt) {
    s.set_vault_key(fixed_key(1));
    t += 5000s;
    kd::check_auto_lock(s);
    EXPECT_TRUE(s.unlocked());  // a key without a stamp is never locked by the check

    s.mark_activity();
    // Each step of 1700 s stays under the 1800 s limit. The second mark restarts the count, so
    // 3400 s after the first mark the store is still unlocked.
    t += 1700s;
    s.mark_activity();
    t += 1700s;
    kd::check_auto_lock(s);
    EXPECT_TRUE(s.unlocked());
}

TEST_F(StoreFixture, RequireUnlockedRunsTheIdleCheck) {
    kd::StoreHandle h;
    h.store = open();
    // A store with no key is locked whatever the clock says.
    EXPECT_EQ(kd::require_unlocked(h).error(), "vault is locked");
    h.store.set_vault_key(fixed_key(1));
    h.store.mark_activity();
    EXPECT_TRUE(kd::require_unlocked(h));
    // 1801 s is past the limit, so require_unlocked locks the store itself and then reports it
    // locked.
    t += 1801s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kd::require_unlocked(h).error(), "vault is locked");
    // The auto-lock message is captured only to keep it off the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(h.store.unlocked());
}

TEST_F(StoreFixture, KeyIsReplacedAndCleared) {
    s.set_vault_key(fixed_key(1));
    s.set_vault_key(fixed_key(2));
    // A second set replaces the first key.
    EXPECT_TRUE(s.vault_key()->equals(fixed_key(2)));
    s.clear_vault_key();
    EXPECT_FALSE(s.unlocked());

    kd::VaultKey k = fixed_key(9);
    // After wipe, the key compares equal to a default-constructed one.
    k.wipe();
    EXPECT_TRUE(k.equals(kd::VaultKey{}));
}

TEST_F(StoreFixture, BackoffWaits) {
    // failures so far, seconds since the last one (with a fraction), expected answer
    const struct {
        std::uint32_t failures;
        std::chrono::milliseconds since;
        const char* error;
    } cases[] = {
        {0, 0ms, nullptr},
        {1, 500ms, "Too many failed attempts. Please wait 2 seconds."},
        {1, 1500ms, "Too many failed attempts. Please wait 1 seconds."},
        {1, 1999ms, "Too many failed attempts. Please wait 1 seconds."},
        {1, 2000ms, nullptr},
        {2, 0ms, "Too many failed attempts. Please wait 4 seconds."},
        {3, 0ms, "Too many failed attempts. Please wait 8 seconds."},
        {4, 0ms, "Too many failed attempts. Please wait 16 seconds."},
        {4, 16000ms, nullptr},
        {5, 0ms, "Too many failed attempts. Please wait 30 seconds."},
        {9, 29999ms, "Too many failed attempts. Please wait 1 seconds."},
        {9, 30000ms, nullptr},
    };
    // The table works out as follows. The wait is 2 to the power of the failure count in seconds,
    // capped at 30: 1 failure gives 2, 4 give 16, and 5 or 9 give 30. The number shown is the
    // remaining wait rounded up, so 500 ms into a 2 s wait shows 2, and 1999 ms shows 1. Zero
    // failures never wait.
    for (const auto& c : cases) {
        // t is never moved back. Each case's failures are stamped at the current t, which is then
        // advanced by since.
        kd::reset_failed_attempts(s);
        for (std::uint32_t i = 0; i < c.failures; ++i) kd::record_failed_attempt(s);
        t += c.since;
        auto r = kd::check_backoff(s);
        if (c.error)
            EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.failures << " " << c.since.count();
        else
            EXPECT_TRUE(r) << c.failures << " " << c.since.count() << ": " << r.error();
    }
    kd::reset_failed_attempts(s);
    // After a reset there is nothing to wait for, even right after nine failures.
    EXPECT_TRUE(kd::check_backoff(s));
}

// ---- Re-keying ----------------------------------------------------------------------------

TEST(CarryForward, RekeysWhatDecryptsAndKeepsTheRestByteForByte) {
    const auto old_key = fixed_key(1), new_key = fixed_key(2), third = fixed_key(3);
    // Three entries decrypt under old_key. The rest are invalid base64, a blob too short to hold a
    // ciphertext, and a value under a third key; each of these must pass through unchanged with
    // one warning.
    const kd::CredentialMap input = {
        {"s1", *kd::encrypt("one", old_key)},
        {"s2", *kd::encrypt("", old_key)},
        {"__ai_api_key__openai", *kd::encrypt("sk-x", old_key)},
        {"bad64", "not base64!"},
        {"short", "AAAA"},
        {"third", *kd::encrypt("other", third)},
    };
    const kd::CredentialMap copy = input;
    std::vector<std::string> warnings;
    auto out = kd::carry_forward_credentials(input, old_key, new_key, &warnings);
    ASSERT_TRUE(out) << out.error();
    // The input map itself is not modified.
    EXPECT_EQ(input, copy);
    ASSERT_EQ(out->size(), input.size());
    for (const auto& [name, plain] : std::map<std::string, std::string>{
             {"s1", "one"}, {"s2", ""}, {"__ai_api_key__openai", "sk-x"}}) {
        // Each re-encrypted value differs from its input and opens only under new_key.
        EXPECT_NE(out->at(name), input.at(name));
        EXPECT_EQ(kd::decrypt(out->at(name), new_key)->str(), plain);
        EXPECT_FALSE(kd::decrypt(out->at(name), old_key));
    }
    for (const char* name : {"bad64", "short", "third"}) EXPECT_EQ(out->at(name), input.at(name));
    ASSERT_EQ(warnings.size(), 3u);
    // Sorting makes the checks independent of the order the warnings arrive in. By name they sort
    // as bad64, short, third.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings[0],
              "carry-forward: could not decrypt credential 'bad64' during re-encryption (Base64 "
              "decode error: "
              "Invalid symbol 32, offset 3.); preserving original ciphertext unchanged");
    EXPECT_NE(
        warnings[1].find("'short' during re-encryption (Invalid data: Encrypted data too short)"),
        std::string::npos);
    EXPECT_NE(warnings[2].find("'third' during re-encryption (Decryption failed: "),
              std::string::npos);
}

TEST(CarryForward, EmptyMapAndSameKey) {
    std::vector<std::string> warnings;
    // An empty map yields an empty map and no warnings.
    auto empty = kd::carry_forward_credentials({}, fixed_key(1), fixed_key(2), &warnings);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(warnings.empty());

    const kd::CredentialMap input = {{"s", *kd::encrypt("x", fixed_key(1))}};
    // No warnings pointer is passed here.
    auto same = kd::carry_forward_credentials(input, fixed_key(1), fixed_key(1));
    ASSERT_TRUE(same);
    EXPECT_NE(same->at("s"), input.at("s"));  // a fresh nonce even under the same key
    EXPECT_EQ(kd::decrypt(same->at("s"), fixed_key(1))->str(), "x");
}

}  // namespace
