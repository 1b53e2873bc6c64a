/*
 * Tests the import_preview and import_execute commands end to end through a driver client over a
 * fresh temporary home, plus one in-process test that calls kd::import_execute on the store
 * directly. The ImportCommands fixture sets a master password in SetUp so the vault is unlocked.
 * Its helpers write files under home/files, call the commands and unwrap the "value" of a
 * successful reply. Preview cases cover path and format refusals, the size cap, format detection
 * and decoding, duplicate marks and key paths. Execute cases cover folder creation, per-candidate
 * refusals, and a failed write leaving nothing stored.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "import/import.hpp"
#include "import/records.hpp"
#include "support/driver_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kdtest::Json;

// The driver over a fresh home with an unlocked vault; import files live in home/files.
struct ImportCommands : ::testing::Test {
    // Root of the per-test home the driver runs over; the data directory .keldarion sits directly
    // under it, which PreviewRefusals relies on.
    kdtest::TempDir home;
    // Declared after home because members are initialised in declaration order and this
    // initialiser reads home.
    fs::path files = home / "files";
    // Built in SetUp, once the files folder exists, over home's path.
    std::unique_ptr<kdtest::DriverClient> d;

    void SetUp() override {
        fs::create_directories(files);
        d = std::make_unique<kdtest::DriverClient>(home.path());
        // Both commands need an unlocked vault; ImportLocked shows they refuse without this step.
        auto r = d->call("setup_master_password", {{"password", "master-Pw-1"}});
        ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }

    fs::path file(const std::string& name, const std::string& content) {
        kdtest::write_text(files / name, content);
        return files / name;
    }
    // A null format is sent as a null field, leaving the command to detect the format from the
    // file.
    Json preview(const std::string& path, const Json& format = nullptr) {
        return d->call("import_preview", {{"path", path}, {"format", format}});
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in void functions; on
    // failure the caller still receives r["value"].
    Json preview_ok(const std::string& path, const Json& format = nullptr) {
        auto r = preview(path, format);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r["value"];
    }
    // The command takes a single request object, so the candidate list is wrapped as
    // {"request":{"candidates":...}}.
    Json execute(const Json& candidates) {
        auto r = d->call("import_execute", {{"request", {{"candidates", candidates}}}});
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r["value"];
    }
    std::string execute_error(const Json& candidates) {
        return kdtest::error_of(
            d->call("import_execute", {{"request", {{"candidates", candidates}}}}));
    }
    // Reads the driver's whole data set; tests inspect its "sessions" and "folders" arrays.
    Json data() { return d->call("get_all_data")["value"]; }
};

// Builds a candidate in the shape the page sends back; every candidate shares temp_id "t", and
// ExecuteCreatesFoldersOnceAndKeepsKeyPaths imports seven of them, so execute does not need
// distinct ids.
Json candidate(const std::string& name, const std::string& host,
               const Json& folders = Json::array(), bool selected = true) {
    return {{"temp_id", "t"},         {"name", name},
            {"host", host},           {"port", 22},
            {"username", "u"},        {"auth_type", "password"},
            {"key_path", nullptr},    {"folder_path", folders},
            {"source_format", "CSV"}, {"is_duplicate", false},
            {"selected", selected}};
}

TEST_F(ImportCommands, PreviewRefusals) {
    const fs::path data_dir = home / ".keldarion";
    // Confirms the secret store exists after SetUp; otherwise the store cases below would fail as
    // unresolved paths instead.
    ASSERT_TRUE(fs::exists(data_dir / "master.json"));
    // A symlink into the data directory: the store refusal must still hold once the link is
    // followed.
    fs::create_directory_symlink(data_dir, files / "link");
    // A FIFO; opening one for reading with no writer blocks, so it has to be refused by its file
    // type.
    ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
    auto csv = file("a.csv", "name,host\nweb,h\n");
    auto plain = file("notes.txt", "nothing to see\n");

    // Format "Csv" is accepted elsewhere but " csv" is refused here, so format names ignore case
    // but are not trimmed.
    struct Case {
        std::string path;
        Json format;
        std::string error;
    } cases[] = {
        {(files / "missing.csv").string(), nullptr, "Could not resolve import file path"},
        {"", nullptr, "Could not resolve import file path"},
        {files.string(), nullptr, "Import path is not a regular file"},
        {(files / "fifo").string(), nullptr, "Import path is not a regular file"},
        {"/dev/null", "csv", "Import path is not a regular file"},
        {(files / "link" / "master.json").string(), "csv",
         "Cannot import from the application's secret store"},
        {(files / ".." / ".keldarion" / "master.json").string(), "csv",
         "Cannot import from the application's secret store"},
        {fs::relative(data_dir / "master.json").string(), "csv",
         "Cannot import from the application's secret store"},
        {csv.string(), "ini", "Unknown format: ini"},
        {csv.string(), " csv", "Unknown format:  csv"},
        {plain.string(), nullptr,
         "Could not detect file format. Please specify the format explicitly."},
    };
    // Each failure message carries the path so the failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(kdtest::error_of(preview(c.path, c.format)), c.error) << c.path;
}

TEST_F(ImportCommands, SizeCapIsExact) {
    auto path = files / "big.csv";
    for (std::uint64_t size : {kd::MAX_IMPORT_FILE_SIZE, kd::MAX_IMPORT_FILE_SIZE + 1}) {
        { std::ofstream(path) << "name,host\n"; }
        fs::resize_file(path, size);
        // At exactly the cap the reply can be long, so only its first 200 characters go into the
        // failure message.
        auto r = preview(path.string());
        if (size == kd::MAX_IMPORT_FILE_SIZE)
            EXPECT_TRUE(r.value("ok", false)) << r.dump().substr(0, 200);
        else
            EXPECT_EQ(kdtest::error_of(r), "Import file too large (max 50 MB)");
    }
}

TEST_F(ImportCommands, PreviewMarksDuplicatesAndNamesTheFile) {
    // The stored session every preview row is compared with: host Web01, port 22, user root.
    Json stored{{"id", "s1"},           {"name", "old"},
                {"host", "Web01"},      {"port", 22},
                {"username", "root"},   {"auth_method", {{"type", "Password"}}},
                {"folder_id", nullptr}, {"sort_order", 0}};
    ASSERT_TRUE(d->call("save_session_cmd", {{"session", stored}}).value("ok", false));
    auto path = file("list.txt",
                     "name,host,port,user\n"
                     "a,wEB01,22,root\n"  // duplicate: host case is ignored
                     "b,Web01,22,Root\n"  // user case is not
                     "c,Web01,2222,root\n"
                     "d,W\xC3\x89"
                     "B01,22,root\n"
                     "e,x,22,u\n"
                     "f,x,22,u\n");  // equal candidates are not compared with one another
    // The .txt name gives no hint, so the format is given explicitly; the reply names it "CSV" and
    // reports the file by its base name.
    auto v = preview_ok(path.string(), "Csv");
    EXPECT_EQ(v["format"], "CSV");
    EXPECT_EQ(v["source_file"], "list.txt");
    EXPECT_EQ(v["warnings"], Json::array());
    ASSERT_EQ(v["candidates"].size(), 6u);
    // Lowercase version-4 UUID form: the version digit 4 and a variant digit of 8, 9, a or b.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    std::string marks;
    for (const auto& c : v["candidates"]) {
        auto id = c["temp_id"].get<std::string>();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        ids.insert(id);
        // A candidate starts selected exactly when it is not marked as a duplicate.
        EXPECT_EQ(c["selected"], !c["is_duplicate"].get<bool>());
        marks += c["is_duplicate"].get<bool>() ? 'D' : '-';
    }
    EXPECT_EQ(ids.size(), 6u);
    // Only row a matches: b differs in username case, c in port, d in the bytes of its host, while
    // e and f differ from the stored host and are not checked against each other.
    EXPECT_EQ(marks, "D-----");
}

// The command detects and decodes a file as the readers do: UTF-16 without a telling name,
// windows-1252 from Excel (said), a folder name in the file's own letters.
TEST_F(ImportCommands, PreviewReadsTextInItsEncoding) {
    // KD_SOURCE_DIR comes from the build; fixtures are copied into files before being previewed.
    const fs::path fixtures = fs::path(KD_SOURCE_DIR) / "tests/fixtures/import";
    struct Case {
        std::string file, format, name, host;
        // Number of warnings the preview must report; the windows-1252 CSV is the only case
        // expected to produce one.
        std::size_t warnings;
    } cases[] = {
        {"moba_utf16.ini", "MobaXterm", "web", "10.0.0.1", 0},
        {"securecrt_utf16.xml", "SecureCRT", "web", "10.0.0.1", 0},
        {"csv_excel_windows1252.csv", "CSV", "jos\xC3\xA9", "10.0.0.1", 1},
        {"ssh_host_forms", "SshConfig", "web", "10.0.0.1", 0},
    };
    for (const auto& c : cases) {
        fs::copy_file(fixtures / c.file, files / c.file);
        auto v = preview_ok((files / c.file).string());
        EXPECT_EQ(v["format"], c.format) << c.file;
        ASSERT_FALSE(v["candidates"].empty()) << c.file;
        EXPECT_EQ(v["candidates"][0]["name"], c.name) << c.file;
        EXPECT_EQ(v["candidates"][0]["host"], c.host) << c.file;
        EXPECT_EQ(v["warnings"].size(), c.warnings) << v["warnings"].dump();
    }
}

// The preview shows each key as the import will store it; the two decide by the same rules.
TEST_F(ImportCommands, PreviewShowsKeysAsTheyAreStored) {
    // Rows test key-path forms: a ${HOME} prefix, a profile-folder token, a public key, and a path
    // wrapped in spaces.
    auto path = file("keys.csv",
                     "name,host,port,username,auth_type,key_path\n"
                     "home,h1,22,u,key,${HOME}/.ssh/id_rsa\n"
                     "moba,h2,22,u,key,_ProfileDir_\\.ssh\\id_rsa\n"
                     "pub,h3,22,u,key,~/.ssh/id_ed25519.pub\n"
                     "plain,h4,22,u,key,  /keys/web.pem \n");
    auto v = preview_ok(path.string());
    std::map<std::string, Json> shown;
    for (const auto& c : v["candidates"]) shown[c["name"].get<std::string>()] = c;
    // ${HOME} is shown as ~, and the spaces around the plain path are trimmed.
    EXPECT_EQ(shown["home"]["key_path"], "~/.ssh/id_rsa");
    EXPECT_EQ(shown["plain"]["key_path"], "/keys/web.pem");
    for (const char* name : {"moba", "pub"}) {
        EXPECT_EQ(shown[name]["auth_type"], "password") << name;
        EXPECT_EQ(shown[name]["key_path"], nullptr) << name;
    }
    EXPECT_EQ(v["warnings"], Json::parse(R"([
        "Line 3: the key \"_ProfileDir_\\.ssh\\id_rsa\" is not carried over: MobaXterm's folder _ProfileDir_ is not known on this computer; moba is imported with a password",
        "Line 4: the key \"~/.ssh/id_ed25519.pub\" is not carried over: a .pub file is a public key; pub is imported with a password"])"));

    // The candidates are sent back unchanged, and each stored auth_method must match what the
    // preview showed: PrivateKey with the shown path, otherwise Password.
    EXPECT_EQ(execute(v["candidates"])["imported"], 4);
    for (const auto& s : data()["sessions"]) {
        const auto& c = shown[s["name"].get<std::string>()];
        Json want = c["auth_type"] == "key" ? Json{{"type", "PrivateKey"}, {"path", c["key_path"]}}
                                            : Json{{"type", "Password"}};
        EXPECT_EQ(s["auth_method"], want) << s.dump();
    }
}

// A MobaXterm.ini whose bookmarks start after pages of settings is still recognised.
TEST_F(ImportCommands, LateBookmarksAreDetected) {
    // Puts the bookmarks section after more than 9000 bytes of settings lines with CRLF endings; i
    // only numbers the keys.
    std::string ini = "[Misc]\r\n";
    for (int i = 0; ini.size() < 9000; ++i) ini += "Setting" + std::to_string(i) + "=0\r\n";
    ini += "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\nweb= #109#0%10.0.0.7%22%deploy%%-1%-1%\r\n";
    auto v = preview_ok(file("MobaXterm.ini", ini).string());
    EXPECT_EQ(v["format"], "MobaXterm");
    ASSERT_EQ(v["candidates"].size(), 1u);
    EXPECT_EQ(v["candidates"][0]["host"], "10.0.0.7");
}

// A file is taken for the format whose reader can read it, and then says what it holds.
TEST_F(ImportCommands, FilesWithoutUsableSessionsSaySo) {
    // Each case names the format the file must be read as, the hosts expected in order, and the
    // exact warnings.
    struct Case {
        std::string name, content, format;
        Json candidates, warnings;
    } cases[] = {
        {"config",
         "Host *\n  ForwardAgent yes\nHost *.example.com\n  User x\n",
         "SshConfig",
         Json::array(),
         {"No host to import: no Host line names a host (patterns such as Host * only give "
          "settings to other hosts)"}},
        {"sessions.ini",
         "[Bookmarks_3]\r\nSubRep=\r\nweb= #109#0%10.0.0.7%22%deploy%%-1%-1%%%%%0%0%0%"
         "C:\\keys\\web.ppk%%-1%0\r\n",
         "MobaXterm",
         {"10.0.0.7"},
         {"Line 3: the key \"C:\\keys\\web.ppk\" is not carried over: a Windows drive path is "
          "not a path on this computer; web is imported with a password"}},
    };
    for (const auto& c : cases) {
        auto v = preview_ok(file(c.name, c.content).string());
        EXPECT_EQ(v["format"], c.format) << c.name;
        Json hosts = Json::array();
        for (const auto& found : v["candidates"]) {
            // No candidate here may carry a key: the first file has none and the second's Windows
            // drive path is dropped.
            EXPECT_EQ(found["auth_type"], "password") << c.name;
            hosts.push_back(found["host"]);
        }
        EXPECT_EQ(hosts, c.candidates) << c.name;
        EXPECT_EQ(v["warnings"], c.warnings) << c.name;
    }
}

TEST_F(ImportCommands, XmlEntitiesContactNothing) {
    // Non-blocking, so the final accept returns at once instead of waiting for a connection.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zeroing addr leaves port 0, so bind picks a free port; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // The listener's URL serves as both the external DTD and an external entity in the export.
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

    auto secret = file("secret.txt", "TOPSECRET");
    auto path = file("export.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE VanDyke SYSTEM \"" + url +
                                       "\" [\n<!ENTITY s SYSTEM \"file://" + secret.string() +
                                       "\">\n<!ENTITY n SYSTEM \"" + url +
                                       "\">\n]>\n"
                                       "<VanDyke><key name=\"Sessions\"><key name=\"web\">"
                                       "<string name=\"Hostname\">web01</string>"
                                       "<string name=\"Username\">&s;&n;</string>"
                                       "</key></key></VanDyke>\n");
    auto v = preview_ok(path.string());
    EXPECT_EQ(v["format"], "SecureCRT");
    ASSERT_EQ(v["candidates"].size(), 1u);
    // An empty username shows that neither &s; nor &n; was expanded, so neither the secret file's
    // text nor anything fetched from the URL appears.
    EXPECT_EQ(v["candidates"][0]["username"], "");
    // With nothing queued, a non-blocking accept fails with EAGAIN, showing that no connection to
    // the listener was ever made.
    EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

TEST_F(ImportCommands, ExecuteCreatesFoldersOnceAndKeepsKeyPaths) {
    // An existing top-level folder named "prod" in lower case, to show folder names are matched
    // exactly.
    Json prod{{"id", "p0"},
              {"name", "prod"},
              {"parent_id", nullptr},
              {"color", "#fff"},
              {"sort_order", 0}};
    ASSERT_TRUE(d->call("save_folder_cmd", {{"folder", prod}}).value("ok", false));

    // Two candidates share Prod/Web, one unselected candidate has its own folder, and several
    // key-path forms follow.
    Json list = Json::array();
    list.push_back(candidate("a", "h1", {"Prod", "Web"}));
    list.push_back(candidate("b", "h2", {"Prod", "Web"}));
    list.push_back(candidate("skipped", "h3", {"Other"}, false));
    auto key = candidate("k", "h4");
    key["auth_type"] = "key";
    key["key_path"] = "  ~/.ssh/id_rsa  ";
    list.push_back(key);
    key["name"] = "rel";
    key["key_path"] = "keys/id_rsa";
    list.push_back(key);
    key["name"] = "win";
    key["key_path"] = "C:\\keys\\id_rsa";
    list.push_back(key);
    auto no_key = candidate("nokey", "h5");
    no_key["auth_type"] = "key";
    no_key.erase("key_path");  // may be left out
    list.push_back(no_key);
    auto pw = candidate("pw", "h6");
    pw["key_path"] = "/k";      // a key path with password auth stays a password session
    pw["is_duplicate"] = true;  // a selected duplicate is imported all the same
    list.push_back(pw);

    EXPECT_EQ(execute(list),
              Json::parse(R"({"imported":7,"folders_created":2,"skipped":1,"errors":[]})"));
    auto after = data();
    ASSERT_EQ(after["folders"].size(), 3u);
    // Indices 1 and 2 rely on folders being listed in creation order after "prod".
    const auto& top = after["folders"][1];
    const auto& web = after["folders"][2];
    EXPECT_EQ(top["name"], "Prod");
    EXPECT_EQ(top["parent_id"], nullptr);
    // A folder created by import gets this default colour, not the colour of the existing "prod".
    EXPECT_EQ(top["color"], "#8b949e");
    EXPECT_EQ(web["name"], "Web");
    EXPECT_EQ(web["parent_id"], top["id"]);
    std::map<std::string, Json> by_name;
    for (const auto& s : after["sessions"]) by_name[s["name"].get<std::string>()] = s;
    EXPECT_EQ(by_name["a"]["folder_id"], web["id"]);
    EXPECT_EQ(by_name["b"]["folder_id"], web["id"]);
    EXPECT_EQ(by_name["k"]["auth_method"],
              Json::parse(R"({"type":"PrivateKey","path":"~/.ssh/id_rsa"})"));
    // A relative path, a Windows drive path, a missing path, and a key path under password auth
    // each give a plain Password session.
    for (const char* name : {"rel", "win", "nokey", "pw"})
        EXPECT_EQ(by_name[name]["auth_method"], Json::parse(R"({"type":"Password"})")) << name;
    EXPECT_FALSE(by_name.contains("skipped"));
    EXPECT_EQ(by_name["pw"]["folder_id"], nullptr);

    // The same file again: no new folders, new sessions in the existing ones.
    EXPECT_EQ(execute(list)["folders_created"], 0);
    EXPECT_EQ(data()["folders"].size(), 3u);
    // The second run adds 7 more sessions (7 + 7 = 14) into the existing Prod and Web.
    EXPECT_EQ(data()["sessions"].size(), 14u);
    // An empty list is not an error and yields an all-zero summary.
    EXPECT_EQ(execute(Json::array()),
              Json::parse(R"({"imported":0,"folders_created":0,"skipped":0,"errors":[]})"));
}

// What the page sends back is held to the readers' rules: nothing of a refused candidate, its
// folders included, is stored.
TEST_F(ImportCommands, ExecuteRefusesWhatTheReadersRefuse) {
    struct Case {
        Json candidate;
        std::string error;
    };
    // Takes c by value, so each call returns a changed copy and the original stays untouched.
    auto with = [](Json c, const std::string& key, const Json& value) {
        c[key] = value;
        return c;
    };
    // Messages show control and invisible characters in names and folders as U+FFFD, while hosts
    // are quoted as given.
    const Case cases[] = {
        {candidate("esc", "web\x1b[31m"),
         "Failed to import 'esc': the host holds a control character"},
        {candidate("empty", ""), "Failed to import 'empty': the host is empty"},
        {candidate("long", std::string(5000, 'a')),
         "Failed to import 'long': the host is longer than 253 bytes"},
        {candidate("slash", "a/b"),
         "Failed to import 'slash': the host \"a/b\" is not a host name or an address"},
        {candidate("dots", "..."),
         "Failed to import 'dots': the host \"...\" is not a host name or an address"},
        {candidate("folder", "h1", {"Prod\nWeb"}),
         "Failed to import 'folder': the folder \"Prod\uFFFDWeb\" holds a control character"},
        {candidate("web\u202Egnp.exe", "h2"),
         "Failed to import 'web\uFFFDgnp.exe': the name holds a character that is not shown "
         "(U+202E)"},
        {with(candidate("zero", "h3"), "port", 0),
         "Failed to import 'zero': the port 0 is not a port ssh connects to"},
    };
    Json list = Json::array();
    std::vector<std::string> errors;
    for (const auto& c : cases) {
        list.push_back(c.candidate);
        errors.push_back(c.error);
    }
    // One valid candidate after the refused ones shows a refusal does not stop the rest.
    list.push_back(candidate("fine", "web1.example"));
    auto r = execute(list);
    EXPECT_EQ(r["imported"], 1);
    EXPECT_EQ(r["folders_created"], 0);
    // One error per refused candidate, in the order they were sent.
    EXPECT_EQ(r["errors"], Json(errors));
    EXPECT_EQ(data()["sessions"].size(), 1u);
    // No folder exists, because the only candidate with a folder was refused.
    EXPECT_EQ(data()["folders"].size(), 0u);
}

TEST_F(ImportCommands, AnImportThatCannotBeSavedIsNotSavedAtAll) {
    // The data file's staged name taken by a folder: the change cannot be written.
    fs::create_directory(home / ".keldarion" / "data.new");
    // Both candidates need the new folder F, so a partial save would leave a folder or sessions
    // behind.
    Json list = Json::array({candidate("a", "h1", {"F"}), candidate("b", "h2", {"F"})});
    // A directory at the staged name makes the write fail with EISDIR, and the whole import is
    // rejected.
    EXPECT_EQ(execute_error(list), "Not saved: Is a directory");
    EXPECT_EQ(data()["folders"].size(), 0u);
    EXPECT_EQ(data()["sessions"].size(), 0u);
}

// The import is one change: a disk that takes only part of it keeps none of it, and neither
// does memory.
TEST(ImportExecute, AnImportTooLargeForTheDiskKeepsNothing) {
    // Runs the app in process, so the store and the data file can be reached directly.
    kdtest::AppInFreshHome app;
    ASSERT_EQ(app.call("setup_master_password", {{"password", "master-Pw-1"}}), "null");
    // Host is "h" plus the name without its first letter: "s0" gets host "h0", "c3" gets "h3".
    auto one = [](const std::string& name, bool selected = true) {
        auto c = kd::make_candidate(kd::ImportFormat::CSV, name, "h" + name.substr(1));
        c.selected = selected;
        return c;
    };
    kd::StoreHandle& h = *app.app->store;
    const fs::path data = app.dir / "data.json";
    // Two single imports measure how much the file grows for one session: per_session is the size
    // after s1 minus the size after s0.
    ASSERT_TRUE(kd::import_execute(h, {one("s0")}));
    const auto first = fs::file_size(data);
    ASSERT_TRUE(kd::import_execute(h, {one("s1")}));
    const auto per_session = fs::file_size(data) - first;
    const std::string before = kdtest::read_text(data);

    // Files may grow by two and a half sessions: four do not fit.
    struct sigaction ignore {
    }, old_action{};
    // Going past RLIMIT_FSIZE sends SIGXFSZ, which by default ends the process; with it ignored,
    // the write fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit cap = old_limit;
    // For example, with 300 bytes per session the cap is the current size plus 750, less than the
    // 1200 the four selected sessions need.
    cap.rlim_cur = fs::file_size(data) + per_session * 5 / 2;
    ::setrlimit(RLIMIT_FSIZE, &cap);
    // x9 is unselected, so four sessions are written; the limit and signal handler are restored
    // before any assertion can return early.
    auto r = kd::import_execute(h, {one("c1"), one("x9", false), one("c2"), one("c3"), one("c4")});
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not saved: " + std::string(std::strerror(EFBIG)));
    // The data file is byte-for-byte what it was before, and no staged file is left.
    EXPECT_EQ(kdtest::read_text(data), before);
    EXPECT_FALSE(fs::exists(app.dir / "data.new"));
    // Memory still holds only s0 and s1, so the failed import was rolled back there as well.
    EXPECT_EQ(app.store.app_data().sessions.size(), 2u);
}

// Request fields are checked before anything is stored: a candidate without selected, or a request
// without candidates, is refused with an error naming the field.
TEST_F(ImportCommands, RequestFieldsAreChecked) {
    auto c = candidate("a", "h");
    c.erase("selected");
    auto r = d->call("import_execute", {{"request", {{"candidates", Json::array({c})}}}});
    EXPECT_EQ(kdtest::error_of(r),
              "invalid args `request` for command `import_execute`: missing field `selected`");
    r = d->call("import_execute", {{"request", Json::object()}});
    EXPECT_EQ(kdtest::error_of(r),
              "invalid args `request` for command `import_execute`: missing field `candidates`");
    EXPECT_EQ(data()["sessions"].size(), 0u);
}

// No master password is set up here, so the vault stays locked and both commands must refuse with
// no session stored.
TEST(ImportLocked, BothCommandsRefuseALockedVault) {
    kdtest::TempDir home;
    kdtest::write_text(home / "a.csv", "name,host\nweb,h\n");
    kdtest::DriverClient locked(home.path());
    EXPECT_EQ(
        kdtest::error_of(locked.call("import_preview", {{"path", (home / "a.csv").string()}})),
        "vault is locked");
    Json request{{"candidates", Json::array({candidate("a", "h")})}};
    EXPECT_EQ(kdtest::error_of(locked.call("import_execute", {{"request", request}})),
              "vault is locked");
    EXPECT_EQ(locked.call("get_all_data")["value"]["sessions"].size(), 0u);
}

}  // namespace
