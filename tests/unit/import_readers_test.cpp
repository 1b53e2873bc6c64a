/*
 * Tests the session importers: format detection, format names, key-path judging, text decoding,
 * the four readers (parse_mobaxterm for bookmark files, parse_securecrt_xml for XML exports,
 * parse_ssh_config, parse_csv) and read_sessions, which decodes the bytes, runs the reader for a
 * given format and applies the preview limits. Most tests are tables of input and expected output.
 * brief flattens each candidate into one pipe-separated line, and that line is compared together
 * with the exact list of warnings, so any change in a warning's wording, order or line number
 * fails a test. Helpers build input in each format, and the line numbers in expected warnings
 * follow from how each helper lays out its text. The last tests feed random bytes and lines of
 * megabytes to every reader, then read fixture files from the source tree. They also check that
 * values in password columns never reach a warning or a candidate.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "import/detect.hpp"
#include "import/import.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"

namespace {

using kd::ImportFormat;
using kd::ReaderOutput;

// One candidate on one line: name|host|port|user|auth|key|folder/path|source.
std::string brief(const kd::ImportCandidate& c) {
    // Joins the folder names with "/" and adds no leading or trailing slash. An empty name still
    // gets its separators, so {"Prod", "", "Web"} gives Prod//Web, which is what the SessionLines
    // case with a doubled backslash expects.
    std::string folders;
    for (std::size_t i = 0; i < c.folder_path.size(); ++i)
        folders += (i ? "/" : "") + c.folder_path[i];
    // The fields come in a fixed order, and an absent key_path prints as "-", so "-" in an
    // expected line means no key was kept. auth_type is printed on its own, so a session with auth
    // password that still carries a key path shows both, as in the CSV row "a,h,22,u,password,/k".
    return c.name + "|" + c.host + "|" + std::to_string(c.port) + "|" + c.username + "|" +
           c.auth_type + "|" + c.key_path.value_or("-") + "|" + folders + "|" + c.source_format;
}

// Flattens the candidates in reader order. It also checks that readers leave the preview-only
// fields at their defaults: an empty temp_id, not marked duplicate, and selected. A reader that
// set any of these fails every test that goes through this helper, as well as its own case.
std::vector<std::string> briefs(const ReaderOutput& out) {
    std::vector<std::string> v;
    for (const auto& c : out.candidates) {
        EXPECT_TRUE(c.temp_id.empty());
        EXPECT_FALSE(c.is_duplicate);
        EXPECT_TRUE(c.selected);
        v.push_back(brief(c));
    }
    return v;
}

using Lines = std::vector<std::string>;

// How a CSV header's refusal names the host columns it knows.
constexpr std::string_view kHostColumnNames =
    "ip, ip address, ipv4, ipv6, server ip, device ip, address, public ip, private ip, "
    "ansible_host, host, hostname, host name, server or fqdn (or the same in Spanish, French, "
    "German, Russian or Chinese)";

// Files and what a reader makes of each: its sessions, one line each, and its warnings.
struct FileCase {
    // The whole file text, handed to the reader unchanged. want holds brief lines in output order,
    // and warnings must match the reader's list exactly, in content and in order.
    std::string text;
    Lines want;
    Lines warnings;
};

// Runs a text reader over each case. The braces give it default ReaderLimits, so no preview cap
// applies here. The case text is streamed into each failure message, so a failing row can be told
// apart among many. Any reader with the signature of parse_ssh_config or parse_csv fits the
// function pointer.
void expect_reads(ReaderOutput (*read)(std::string_view, const kd::ReaderLimits&),
                  const std::vector<FileCase>& cases) {
    for (const auto& c : cases) {
        auto out = read(c.text, {});
        EXPECT_EQ(briefs(out), c.want) << c.text;
        EXPECT_EQ(out.warnings, c.warnings) << c.text;
    }
}

// Pins the exact compact JSON of a preview and of a result. That covers key order, the port of 22
// that make_candidate gives, enum values written by name, and left_out written as 0 when nothing
// was cut. Reordering or renaming a field breaks the string comparison, even where a JSON parser
// would still accept the output.
TEST(ImportRecords, JsonShapes) {
    kd::ImportPreview p;
    p.candidates.push_back(kd::make_candidate(ImportFormat::MobaXterm, "n", "h"));
    p.candidates[0].folder_path = {"A", "B"};
    // After set_key_path, the serialised candidate has auth_type "key" and key_path "/k". The
    // other fields keep what make_candidate gave.
    kd::set_key_path(p.candidates[0], "/k");
    // The preview's format is set to a different value from the candidate's source_format, so the
    // expected string shows that the two fields are written independently.
    p.format = ImportFormat::SshConfig;
    p.warnings = {"w"};
    p.source_file = "f";
    EXPECT_EQ(
        kd::to_json_compact(p),
        R"({"candidates":[{"temp_id":"","name":"n","host":"h","port":22,"username":"","auth_type":"key",)"
        R"("key_path":"/k","folder_path":["A","B"],"source_format":"MobaXterm","is_duplicate":false,)"
        R"("selected":true}],"format":"SshConfig","warnings":["w"],"source_file":"f","left_out":0})");
    // The aggregate order is imported, folders_created, skipped, errors, and it matches the key
    // order in the expected JSON.
    kd::ImportResult r{1, 2, 3, {"e"}};
    EXPECT_EQ(kd::to_json_compact(r),
              R"({"imported":1,"folders_created":2,"skipped":3,"errors":["e"]})");
}

// ---- detection, format names, key paths ----

// A MobaXterm.ini keeps pages of settings before its bookmarks.
std::string settings_then(const std::string& tail) {
    std::string s = "[Misc]\r\n";
    // Appends CRLF-ended Option lines until the text reaches 6000 bytes, checking the length
    // before each line. The padding therefore ends at or just past 6000 bytes, which places the
    // tail well beyond the head of the file.
    for (int i = 0; s.size() < 6000; ++i) s += "Option" + std::to_string(i) + "=1\r\n";
    return s + tail;
}

// An extension that names a format decides alone, in any letter case (.XML, .MXTSESSIONS, .Csv),
// whatever the content. Otherwise markers are looked for first in the head and then over the whole
// file. A nullopt want means detection gives up, for example on a numbered bookmark section whose
// suffix is not a number, or on an XML declaration that appears only after the head.
TEST(ImportDetect, ByExtensionThenContent) {
    // The 4096 blanks push the marker past the head, so this case passes only if the whole-file
    // fallback runs.
    const std::string bookmarks_late = std::string(4096, ' ') + "[Bookmarks]";
    struct Case {
        std::string path, content;
        std::optional<ImportFormat> want;
    } cases[] = {
        {"/x/export.XML", "anything", ImportFormat::SecureCRT},
        {"/x/s.MXTSESSIONS", "", ImportFormat::MobaXterm},
        {"/x/list.Csv", "Host web", ImportFormat::CSV},
        {"/x/sessions.txt", "a\n[Bookmarks]\n", ImportFormat::MobaXterm},
        // Past the head the whole file is read before giving up.
        {"/x/sessions.txt", bookmarks_late, ImportFormat::MobaXterm},
        {"/x/MobaXterm.ini", settings_then("[Bookmarks]\r\nSubRep=\r\n"), ImportFormat::MobaXterm},
        // A file of numbered sections alone, as its reader takes them.
        {"/x/MobaXterm.ini", settings_then("[Bookmarks_1]\r\n"), ImportFormat::MobaXterm},
        {"/x/export", "[Bookmarks_2]\r\nSubRep=\r\n", ImportFormat::MobaXterm},
        {"/x/export", "[Bookmarks_x]\r\nSubRep=\r\n", std::nullopt},
        {"/x/config", settings_then("Host web\r\n"), ImportFormat::SshConfig},
        {"/x/notes", settings_then("<?xml version=\"1.0\"?>"), std::nullopt},
        // Markers in the head still win over later ones.
        {"/x/h", "<?xml version=\"1.0\"?>\n" + settings_then("[Bookmarks]"),
         ImportFormat::SecureCRT},
        {"/x/h", "<?xml version=\"1.0\"?>\nHost web\n", ImportFormat::SecureCRT},
        {"/x/h", "<VanDyke>", ImportFormat::SecureCRT},
        {"/x/config", "   Host web\r\n", ImportFormat::SshConfig},
        // Host lines as the configuration reader reads them: any letter case, a tab or "=".
        {"/x/config", "host web\n", ImportFormat::SshConfig},
        {"/x/config", "Host\tweb\n", ImportFormat::SshConfig},
        {"/x/config", "  HOST=web\n", ImportFormat::SshConfig},
        {"/x/config", "Host = # nothing\n", std::nullopt},
        {"/x/config", "Hostname web\n", std::nullopt},
        {"/x/config", "Host \n", std::nullopt},
        {"/x/ssh_config", "", std::nullopt},
    };
    // A Host line counts only when it names something. "Host = # nothing" and "Host " give
    // nullopt, and "Hostname web" is a different keyword. An empty ssh_config gives nullopt even
    // though its name looks like a configuration file. The path goes into the failure message
    // because many cases share a path.
    for (const auto& c : cases)
        EXPECT_EQ(kd::detect_import_format(c.path, c.content), c.want) << c.path;
}

// Format names match in any letter case but otherwise exactly: surrounding blanks, or a space in
// place of "-" or "_", give nullopt, as does the empty string. The configuration format accepts
// three spellings: SSH-Config, ssh_config and SshConfig. "ini" names no format.
TEST(ImportDetect, FormatNames) {
    struct Case {
        std::string text;
        std::optional<ImportFormat> want;
    } cases[] = {
        {"CSV", ImportFormat::CSV},
        {"csv", ImportFormat::CSV},
        {"Csv", ImportFormat::CSV},
        {" csv", std::nullopt},
        {"SSH-Config", ImportFormat::SshConfig},
        {"ssh_config", ImportFormat::SshConfig},
        {"SshConfig", ImportFormat::SshConfig},
        {"ssh config", std::nullopt},
        {"MOBAXTERM", ImportFormat::MobaXterm},
        {"SecureCRT", ImportFormat::SecureCRT},
        {"ini", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kd::parse_import_format(c.text), c.want) << c.text;
}

// filter_key_path returns the path to store, or nullopt. It trims ASCII and Unicode blanks. It
// refuses drive paths with either slash, network paths, a bare drive, relative names, tabs and C1
// controls, .pub files and the 5001-byte path. The home forms ${HOME}, $HOME and %d become a
// leading ~. A ~ followed by backslashes is kept unchanged.
TEST(ImportDetect, KeyPathFilter) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    } cases[] = {
        {"C:\\keys\\id_rsa", std::nullopt},
        {"c:/keys/id_rsa", std::nullopt},
        {"~/.ssh/id_ed25519", "~/.ssh/id_ed25519"},
        {"/home/u/.ssh/key.pem", "/home/u/.ssh/key.pem"},
        {"\\\\server\\share\\key.ppk", std::nullopt},
        {" /k ", "/k"},
        {"\xE2\x80\x83/k\xC2\xA0", "/k"},  // Unicode blanks are trimmed too
        {"C:", std::nullopt},
        {"C:key", std::nullopt},
        {"keys\\id_rsa", std::nullopt},
        {"id_rsa", std::nullopt},
        {"/a\tb", std::nullopt},
        {"/a\xC2\x85"
         "b",
         std::nullopt},  // U+0085 is a C1 control
        {"   ", std::nullopt},
        // The home folder in the forms a shell or ssh writes it is stored as the connection
        // expands it.
        {"${HOME}/.ssh/id_rsa", "~/.ssh/id_rsa"},
        {"$HOME/.ssh/id_rsa", "~/.ssh/id_rsa"},
        {"%d/.ssh/id_rsa", "~/.ssh/id_rsa"},
        {"~\\keys\\id_rsa", "~\\keys\\id_rsa"},
        {"/keys/id_rsa.pub", std::nullopt},
        {std::string("/") + std::string(5000, 'k'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kd::filter_key_path(c.path), c.want) << c.path;
}

// Why a named key is not carried over: the warning's reason, the same for preview and import.
TEST(ImportDetect, KeyPathReasons) {
    // judge_key_path returns a path and a reason. Here the path is always nullopt, and the reason
    // is the text readers quote after "is not carried over:", as the SessionLines and
    // EntriesAreCheckedAlike warnings show. ".PUB" shows that the public-key test ignores letter
    // case. Each unexpanded variable is named in the form it was written: ${}, $ or %.
    struct Case {
        std::string path, reason;
    } cases[] = {
        {"_ProfileDir_\\.ssh\\id_rsa",
         "MobaXterm's folder _ProfileDir_ is not known on this computer"},
        {"_MyDocuments_\\key.ppk",
         "MobaXterm's folder _MyDocuments_ is not known on this computer"},
        {"~/.ssh/id_ed25519.PUB", "a .pub file is a public key"},
        {"${KEYS}/id_rsa", "${KEYS} is not expanded"},
        {"$HOMEDIR/id_rsa", "$HOMEDIR is not expanded"},
        {"~/.ssh/%h.key", "%h is not expanded"},
        {"%USERPROFILE%\\.ssh\\id_rsa", "%USERPROFILE% is not expanded"},
        {"~deploy/.ssh/id_rsa", "only ~/ is expanded, not ~deploy"},
        {"D:\\keys\\okd.ppk", "a Windows drive path is not a path on this computer"},
        {"c:/keys/id_rsa", "a Windows drive path is not a path on this computer"},
        {"\\\\nas\\keys\\id_rsa", "a Windows network path is not a path on this computer"},
        {"${HOME}", "it names the home folder, not a file"},
        {".ssh/id_rsa", "it is a relative path"},
        {"/k\x01", "it holds a control character"},
        {"", "no path is given"},
    };
    for (const auto& c : cases) {
        // Both fields are checked, so a refused path must never come back alongside a reason.
        auto v = kd::judge_key_path(c.path);
        EXPECT_EQ(v.path, std::nullopt) << c.path;
        EXPECT_EQ(v.reason, c.reason) << c.path;
    }
}

// ---- text decoding ----

TEST(ImportText, Utf8LossyReplacesEachInvalidSubpart) {
    // Valid multi-byte text passes through unchanged. In the second check, a lone invalid byte
    // becomes one three-byte replacement character, and the "b" after it is kept rather than
    // consumed.
    EXPECT_EQ(kd::utf8_lossy("a\xC3\xA9z"), "a\xC3\xA9z");
    EXPECT_EQ(kd::utf8_lossy("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement; a surrogate encoding is three.
    EXPECT_EQ(kd::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    // Each of the three bytes becomes its own replacement, unlike the truncated sequence above,
    // which gives a single one.
    EXPECT_EQ(kd::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Builds all 256 byte values, decodes them, and walks the result one code point at a time.
// next_code_point advances i itself, which is why the loop has no increment.
TEST(ImportText, Windows1252DecodesEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string text = kd::windows1252_to_utf8(all);
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < text.size();) cps.push_back(kd::next_code_point(text, i));
    // Exactly 256 code points means every byte, including NUL and the five checked below, maps to
    // one code point, with none dropped or doubled. ASSERT stops the test there, because the
    // checks below index cps by byte value.
    ASSERT_EQ(cps.size(), 256u);
    EXPECT_EQ(cps[0x41], U'A');
    EXPECT_EQ(cps[0x80], U'\u20AC');
    EXPECT_EQ(cps[0x9F], U'\u0178');
    // The five bytes glibc refuses decode to their C1 controls.
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_EQ(cps[static_cast<std::size_t>(b)], char32_t(b));
    EXPECT_EQ(cps[0xE9], U'\u00E9');
    EXPECT_EQ(cps[0xFF], U'\u00FF');
}

// Valid UTF-8 is UTF-8; a byte-order mark or an XML declaration is honoured; anything else is
// windows-1252, and the first line that is not UTF-8 is named.
TEST(ImportText, FileTextInItsOwnEncoding) {
    // A declared single-byte code page other than windows-1252 is honoured. The four bytes after
    // the declaration come out as four two-byte characters, not as their windows-1252 meanings.
    const std::string decl1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";
    // Uses single quotes and the ISO-8859-1 label. The expected bytes for 0x80 are the same as the
    // windows-1252 mapping asserted in the test above, so this label is read with that table.
    const std::string decl1252 = "<?xml version='1.0' encoding='ISO-8859-1'?>\n";
    // line is the line holding the first byte that is not UTF-8 when the windows-1252 fallback was
    // used. It is 0 when the encoding came from valid UTF-8, a byte-order mark or a declaration.
    // In the third case the lines are a, b, c and the fourth, so CRLF, a lone CR and LF each end
    // one line and the result is 4.
    struct Case {
        std::string bytes, text;
        std::size_t line;
    } cases[] = {
        {"caf\xC3\xA9\n", "caf\xC3\xA9\n", 0},
        {"\xEF\xBB\xBF"
         "caf\xE9",
         "caf\xEF\xBF\xBD", 0},  // declared UTF-8 stays UTF-8
        {"a\r\nb\rc\njos\xE9\n", "a\r\nb\rc\njos\xC3\xA9\n", 4},
        {std::string("\xFF\xFE"
                     "a\0\xE9\0",
                     6),
         "a\xC3\xA9", 0},
        {std::string("\xFE\xFF\0a\0\xE9", 6), "a\xC3\xA9", 0},
        {std::string("a\0b\0", 4), "ab", 0},
        {decl1252 + "\xE9\x80", decl1252 + "\xC3\xA9\xE2\x82\xAC", 0},
        {decl1251 + "\xCF\xE0\xF0\xEA", decl1251 + "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBA", 0},
        // A declaration of UTF-16 on a file without NULs was saved again since.
        {"<?xml encoding=\"UTF-16\"?>\xC3\xA9", "<?xml encoding=\"UTF-16\"?>\xC3\xA9", 0},
        {"<?xml encoding=\"no-such-code\"?>\xE9", "<?xml encoding=\"no-such-code\"?>\xC3\xA9", 1},
    };
    for (const auto& c : cases) {
        std::string storage;
        auto file = kd::decode_file_text(c.bytes, storage);
        EXPECT_EQ(file.text, c.text) << c.bytes;
        EXPECT_EQ(file.line, c.line) << c.bytes;
    }
}

// ---- MobaXterm ----

// UTF-8 with its marker, so the table may hold non-ASCII text.
std::string bookmarks(const Lines& lines) {
    std::string s = "\xEF\xBB\xBF[Bookmarks]\r\n";
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

// An SSH session's value as MobaXterm writes it: host%port%user, then the remote command and
// gateway fields, the private key in field 14, and the terminal settings.
std::string moba_ssh(const std::string& connection, const std::string& key = "") {
    // connection is spliced in unchanged and may hold its own % separators, so the caller decides
    // how many fields it fills. An empty key leaves the key field empty, and the session is then
    // read as a password session, as n shows.
    return " #109#0%" + connection + "%%-1%-1%%%%%0%0%0%" + key +
           "%%-1%0%0%0%%1080%%0%0%1#MobaFont%10%0%0%-1%15#0# #-1";
}

TEST(ImportMobaXterm, SessionLines) {
    // Each case is one bookmark file. SubRep sets the folder, split on backslashes, for the
    // sessions after it. An empty SubRep returns to the root, and a doubled backslash gives an
    // empty folder name between the two around it.
    struct Case {
        Lines lines;
        Lines want;
        Lines warnings;
    } cases[] = {
        {{"SubRep=Prod\\Web", "web= #109#0%web01%%root"},
         {"web|web01|22|root|password|-|Prod/Web|MobaXterm"},
         {}},
        {{"SubRep=Prod\\Web", "SubRep=", "web= #109#0%web01%%root"},
         {"web|web01|22|root|password|-||MobaXterm"},
         {}},
        {{"SubRep=Prod\\\\Web", "a= #109#0%h"}, {"a|h|22||password|-|Prod//Web|MobaXterm"}, {}},
        // Field 7 is the remote command, not a key, whatever it looks like.
        {{"ImgNum=42", "db__DIEZE__1= #109#0%10.0.0.5%2222%admin%%-1%-1%C:\\keys\\db.ppk"},
         {"db#1|10.0.0.5|2222|admin|password|-||MobaXterm"},
         {}},
        // ssh connects to no port 0.
        {{"w= #109#0%web01%99999%root", "z= #109#0%web01%0%root", "p= #+109#0% h %+22% u "},
         {"w|web01|22|root|password|-||MobaXterm", "p|h|22|u|password|-||MobaXterm"},
         {"Line 2: the port \"99999\" is not a number from 0 to 65535; w is imported with port "
          "22",
          "Line 3: the port 0 is not a port ssh connects to; z is not imported"}},
        // The kind is the first "%" field; the number after the first "#" is only the icon.
        {{"rdp= #91#4%host", "bad= #109#0% %22", "note=just text", "x= #abc#0%h", "y= #109",
          "sftp= #140#7%h", "own= #144#0%h", "shown= #109#4%h"},
         {"own|h|22||password|-||MobaXterm"},
         {"Session 'bad' has empty hostname, skipping",
          "3 non-SSH sessions skipped (RDP, SFTP, etc.)"}},
        // The key is the key field, named as it is: no extension or folder is looked for.
        {{"k=" + moba_ssh("h%22%u", "/home/u/keys/okdkey"), "n=" + moba_ssh("h%22%u")},
         {"k|h|22|u|key|/home/u/keys/okdkey||MobaXterm", "n|h|22|u|password|-||MobaXterm"},
         {}},
        {{"k=" + moba_ssh("h%22%u", "_MyDocuments_\\okdkey"),
          "d=" + moba_ssh("h%22%u", "D:\\mykeys\\server.key")},
         {"k|h|22|u|password|-||MobaXterm", "d|h|22|u|password|-||MobaXterm"},
         {"Line 2: the key \"_MyDocuments_\\okdkey\" is not carried over: MobaXterm's folder "
          "_MyDocuments_ is not known on this computer; k is imported with a password",
          "Line 3: the key \"D:\\mykeys\\server.key\" is not carried over: a Windows drive path "
          "is not a path on this computer; d is imported with a password"}},
    };
    // Traced from the cases: __DIEZE__ in a name becomes #. Blanks and a leading + are dropped
    // around host, port and user, so p gives h, 22, u. An out-of-range port falls back to 22 with
    // a warning, and port 0 drops the session. Sessions whose kind, the number just before the
    // first %, is not 0 are counted in the summary: rdp, sftp and shown make 3. x, with a
    // non-numeric icon, and y, with no %, are dropped silently.
    for (const auto& c : cases) {
        auto out = kd::parse_mobaxterm(bookmarks(c.lines));
        EXPECT_EQ(briefs(out), c.want) << c.lines.front();
        EXPECT_EQ(out.warnings, c.warnings) << c.lines.front();
    }
}

// The section name must be exactly Bookmarks, or Bookmarks_ followed by an unsigned number that
// fits in 32 bits. 4294967295 is accepted and 4294967296 is not. A leading + is allowed, and
// blanks may pad the header, but a sign of -, letters or an empty suffix are refused. A session
// before any bookmark section, or under a following [Settings], is not read.
TEST(ImportMobaXterm, SectionHeaders) {
    // Uses LF endings and no byte-order mark, unlike the bookmarks helper, so header parsing is
    // exercised on the plainer form.
    const std::string session = "s= #109#0%h\n";
    struct Case {
        std::string text;
        std::size_t found;
    } cases[] = {
        {session + "[Bookmarks]\n" + session, 1},
        {"[bookmarks]\n" + session, 0},
        {"[Bookmarks_]\n" + session, 0},
        {"[Bookmarks_x]\n" + session, 0},
        {"[Bookmarks_-1]\n" + session, 0},
        {"[Bookmarks_4294967296]\n" + session, 0},
        {"[Bookmarks_+3]\n" + session, 1},
        {"  [Bookmarks_4294967295]  \n" + session, 1},
        {"[Bookmarks]\n[Settings]\n" + session, 0},
        {"[Bookmarks]\nSubRep=A\n[Bookmarks_1]\n" + session, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kd::parse_mobaxterm(c.text).candidates.size(), c.found) << c.text;
    // A new bookmark section starts at the root.
    auto out = kd::parse_mobaxterm("[Bookmarks]\nSubRep=A\n[Bookmarks_1]\n" + session);
    // SubRep=A set a folder in the first section, but the candidate from [Bookmarks_1] has none.
    // Folder state is therefore reset at each section header, not carried over.
    EXPECT_TRUE(out.candidates.at(0).folder_path.empty());
}

// UTF-16 of BMP-only text, with its byte-order mark unless `mark` is false.
std::string utf16(const std::string& s, bool be, bool mark = true) {
    std::string out = !mark ? "" : be ? "\xFE\xFF" : "\xFF\xFE";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = kd::next_code_point(s, i);
        // The casts keep bits 8 to 15 and bits 0 to 7. Together these form the whole code point
        // only when it is at most U+FFFF.
        char hi = static_cast<char>(cp >> 8), lo = static_cast<char>(cp & 0xFF);
        out += be ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// One bookmark file written in five ways must give the same candidate, with its non-ASCII letters
// intact in folder, name, host and user.
TEST(ImportMobaXterm, Encodings) {
    const std::string utf8 =
        "[Bookmarks]\nSubRep=Caf\xC3\xA9\ns\xC3\xA9= #109#0%h\xC3\xA9%22%r\xC3\xA9\n";
    const std::string want = "s\xC3\xA9|h\xC3\xA9|22|r\xC3\xA9|password|-|Caf\xC3\xA9|MobaXterm";
    // Makes a single-byte windows-1252 copy by replacing each two-byte UTF-8 sequence with its
    // one-byte form. find restarts from the beginning after each replacement, and the loop ends
    // because the new byte does not recreate the searched pair.
    std::string cp1252 = utf8;
    for (std::size_t at; (at = cp1252.find("\xC3\xA9")) != std::string::npos;)
        cp1252.replace(at, 2, "\xE9");

    // A UTF-8 mark, UTF-16 in both byte orders, and the windows-1252 copy must all give the
    // identical brief. Warnings are not compared here. The fallback's warning is checked
    // separately below.
    for (const std::string& bytes :
         {"\xEF\xBB\xBF" + utf8, utf16(utf8, false), utf16(utf8, true), cp1252})
        EXPECT_EQ(briefs(kd::parse_mobaxterm(bytes)), Lines{want});
    // Without a marker valid UTF-8 is UTF-8; anything else is windows-1252, and said.
    auto plain = kd::parse_mobaxterm(utf8);
    EXPECT_EQ(briefs(plain), Lines{want});
    EXPECT_TRUE(plain.warnings.empty());
    EXPECT_EQ(kd::parse_mobaxterm(cp1252).warnings,
              Lines{"Line 2 is not UTF-8 text; the file was read as Windows-1252, so letters "
                    "outside English in its names may be wrong"});
}

// Builds a SubRep of 60 levels named 0 to 59. The reader keeps the first
// MAX_MOBAXTERM_FOLDER_DEPTH of them, so the last kept name is "49". The warning appears once,
// although two sessions use the cut path, so it is tied to the SubRep line rather than to each
// session.
TEST(ImportMobaXterm, DeepFolderPathIsCut) {
    std::string levels;
    for (int i = 0; i < 60; ++i) levels += (i ? "\\" : "") + std::to_string(i);
    auto out = kd::parse_mobaxterm(bookmarks({"SubRep=" + levels, "a= #109#0%h", "b= #109#0%h"}));
    ASSERT_EQ(out.candidates.size(), 2u);
    EXPECT_EQ(out.candidates[1].folder_path.size(), kd::MAX_MOBAXTERM_FOLDER_DEPTH);
    EXPECT_EQ(out.candidates[1].folder_path.back(), "49");
    EXPECT_EQ(out.warnings, Lines{"Folder path cut at 50 levels"});

    // Megabytes of backslashes cost 50 names per session, not millions.
    auto big =
        kd::parse_mobaxterm(bookmarks({"SubRep=" + std::string(5'000'000, '\\'), "a= #109#0%h"}));
    // The result is exactly 50 empty names, the depth limit, no matter how long the line of
    // separators is.
    EXPECT_EQ(big.candidates.at(0).folder_path, std::vector<std::string>(50));
}

// ---- SecureCRT ----

std::string crt(const std::string& sessions_body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VanDyke version=\"3.0\">\n<key "
           "name=\"Sessions\">\n" +
           sessions_body + "\n</key>\n</VanDyke>\n";
}

// A session is a key element named after the session that holds its value elements directly. A
// body built from these helpers stays on one line unless a "\n" is added between sessions.
std::string crt_session(const std::string& name, const std::string& values) {
    return "<key name=\"" + name + "\">" + values + "</key>";
}

// value is inserted unescaped, so cases can pass entity references, comments or CDATA straight
// through to the reader.
std::string str(const std::string& name, const std::string& value) {
    return "<string name=\"" + name + "\">" + value + "</string>";
}

// The port is a dword element. Its text is what the reader parses, either as decimal or as hex, as
// the Sessions cases show.
std::string port(const std::string& value) {
    return "<dword name=\"[SSH2] Port\">" + value + "</dword>";
}

TEST(ImportSecureCrt, Sessions) {
    // web supplies host and user for most cases, and the cases differ only in what follows it. A
    // key wrapping sessions without a host of its own becomes their folder, as Prod does for
    // web01.
    const std::string web = str("Hostname", "web01.lan") + str("Username", "root");
    struct Case {
        std::string body;
        // An empty list together with empty warnings means the input is dropped silently, as it is
        // for sessions named Default and for the nested-key case.
        Lines want;
        // In the entity case, the host's numeric references resolve and the result is trimmed to
        // a-bAB. The user's run with an unknown entity is dropped whole, and the file gets a
        // single count of such values.
        Lines warnings;
    } cases[] = {
        {"<key name=\"Prod\">" + crt_session("web01", web + port("2222")) + "</key>",
         {"web01|web01.lan|2222|root|password|-|Prod|SecureCRT"},
         {}},
        {crt_session("a", web + port("0016")) + crt_session("b", web + port("1F90")) +
             crt_session("c", web + port("70000")) + crt_session("d", web + port("")) +
             crt_session("e", web + port(" +ff ")),
         {"a|web01.lan|16|root|password|-||SecureCRT",
          "b|web01.lan|8080|root|password|-||SecureCRT",
          "c|web01.lan|22|root|password|-||SecureCRT", "d|web01.lan|22|root|password|-||SecureCRT",
          "e|web01.lan|255|root|password|-||SecureCRT"},
         {"Line 4: the port \"70000\" is not a number from 0 to 65535; c is imported with port "
          "22"}},
        {crt_session("Default", web) + crt_session("Default", web + str("Protocol Name", "Telnet")),
         {},
         {}},
        {crt_session("t", web + str("Protocol Name", "Telnet")) +
             crt_session("s", web + str("Protocol Name", "ssh2")) +
             crt_session("ok", web + str("Protocol Name", "SSH2")),
         {"ok|web01.lan|22|root|password|-||SecureCRT"},
         {"2 non-SSH sessions skipped (non-SSH2 protocol)"}},
        // A folder key without a host gives nothing, but its sessions are read.
        {crt_session("NoHost", str("Username", "x") + crt_session("inner", web)) +
             crt_session("empty", str("Hostname", "")),
         {"inner|web01.lan|22|root|password|-|NoHost|SecureCRT"},
         {}},
        {crt_session("k",
                     web + str("Identity Filename V2", "/keys/v2") + str("Identity Filename", "")),
         {"k|web01.lan|22|root|key|/keys/v2||SecureCRT"},
         {}},
        // Names stay raw, values are resolved; an unknown entity empties its run.
        {crt_session("A&amp;B",
                     str("Hostname", " a&#x2D;b&#x41;&#66; ") + str("Username", "x&unknown;y")),
         {"A&amp;B|a-bAB|22||password|-||SecureCRT"},
         {"1 values held entity references that are not expanded; their text was left out"}},
        // Empty-element tags and CDATA are not read; comments split nothing.
        {crt_session("c", str("Hostname", "h<!-- c -->ost") + "<string name=\"Username\"/>" +
                              str("Username", "<![CDATA[cd]]>u")),
         {"c|host|22|u|password|-||SecureCRT"},
         {}},
        // A nested key clears what its parent read before it.
        {crt_session("outer", web + crt_session("inner", str("Username", "u")) + port("2200")),
         {},
         {}},
    };
    // Plain digits are read as decimal, so 0016 gives 16. Only a value with hex letters is read as
    // hex: 1F90 gives 8080, and " +ff " gives 255 once trimmed. 70000 falls back to 22 with a
    // warning, and an empty port gives 22 silently. The protocol must be SSH2 in exactly that
    // letter case, because ssh2 is counted as non-SSH. Identity Filename V2 is used, and the empty
    // plain Identity Filename after it does not clear it.
    for (const auto& c : cases) {
        auto out = kd::parse_securecrt_xml(crt(c.body));
        EXPECT_EQ(briefs(out), c.want) << c.body;
        EXPECT_EQ(out.warnings, c.warnings) << c.body;
    }
}

// Only keys under the top-level Sessions key are read. A session under Firewalls, or one placed
// after Sessions closes, gives nothing, and a leading byte-order mark does not change that.
TEST(ImportSecureCrt, KeysOutsideSessionsGiveNothing) {
    std::string doc = "<VanDyke><key name=\"Firewalls\">" +
                      crt_session("fw", str("Hostname", "h")) + "</key><key name=\"Sessions\">" +
                      crt_session("s", str("Hostname", "h")) + "</key>" +
                      crt_session("after", str("Hostname", "h")) + "</VanDyke>";
    EXPECT_EQ(briefs(kd::parse_securecrt_xml(doc)), Lines{"s|h|22||password|-||SecureCRT"});
    EXPECT_EQ(briefs(kd::parse_securecrt_xml("\xEF\xBB\xBF" + doc)),
              Lines{"s|h|22||password|-||SecureCRT"});
}

// Each document stops the reader part way. Only the last warning is compared, and only by its
// prefix, so the parser's own detail after that prefix need not match for the cases that list just
// the prefix.
TEST(ImportSecureCrt, BrokenAndHostileDocuments) {
    const std::string one = crt_session("one", str("Hostname", "h1"));
    std::string deep = "<VanDyke><key name=\"Sessions\">" + one;
    // Sixty unclosed keys, added to VanDyke and Sessions, go past the nesting the reader allows,
    // so it stops with the too-complex warning before reaching two and three.
    for (int i = 0; i < 60; ++i) deep += "<key name=\"d\">";
    deep += crt_session("two", str("Hostname", "h2")) + crt_session("three", str("Hostname", "h3"));
    // A session cut by a broken end tag, and three whole ones after it.
    std::string broken = "<VanDyke><key name=\"Sessions\">" + one +
                         "<key name=\"bad\"><string name=\"Hostname\">hb</strin>";
    // Three sessions named after follow the broken end tag. Together with bad, which the error cut
    // short, they make up the 4 sessions the expected warning says were not read.
    for (int i = 0; i < 3; ++i) broken += crt_session("after", str("Hostname", "h"));

    struct Case {
        std::string doc;
        std::size_t found;
        std::string last_warning;
    } cases[] = {
        {deep, 1,
         "XML file too complex (possible XML bomb); 2 sessions after this point were not read"},
        {broken, 1,
         "XML parse error: Opening and ending tag mismatch: string and strin; 4 sessions after "
         "this point were not read"},
        {"<VanDyke><key name=\"Sessions\">" + one + "<key name=\"cut\"><string name=\"Hostn", 1,
         "XML parse error: "},
        {"<VanDyke><key name=\"Sessions\">" + one + "</string>", 1, "XML parse error: "},
        {"", 0, "XML parse error: "},
        {"not xml at all", 0, "XML parse error: "},
        {"<VanDyke><key name=\"Sessions\">" + one + "</key></VanDyke><second/>", 1,
         "XML parse error: "},
        {"<VanDyke><key name=\"Sessions\">" + one + "<key name=\"t\">" + str("Hostname", "h") +
             str("Protocol Name", "Telnet") + "</key>&broken",
         1, "1 non-SSH session skipped (non-SSH2 protocol)"},
    };
    // The found count is taken from the candidates read before the stop. Content after the root
    // element (second/) is an error, but the session inside is kept. In the last case, the Telnet
    // session before the trailing &broken is still reached and counted, and its skip summary is
    // the last warning.
    for (const auto& c : cases) {
        auto out = kd::parse_securecrt_xml(c.doc);
        EXPECT_EQ(out.candidates.size(), c.found) << c.doc.substr(0, 80);
        ASSERT_FALSE(out.warnings.empty()) << c.doc.substr(0, 80);
        EXPECT_EQ(out.warnings.back().substr(0, c.last_warning.size()), c.last_warning)
            << c.doc.substr(0, 80);
    }
}

// A full export writes about 300 elements a session: thousands of sessions are read whole.
TEST(ImportSecureCrt, LargeExportIsReadWhole) {
    // There are 290 dword settings per session, plus host, user, protocol and port, which makes
    // about 295 elements per session and roughly 590,000 in the document. The nesting and
    // complexity checks that stop deep documents must let all of this through.
    std::string settings;
    for (int v = 0; v < 290; ++v)
        settings += "<dword name=\"Setting " + std::to_string(v) + "\">0</dword>";
    std::string body;
    const int sessions = 2000;
    for (int i = 0; i < sessions; ++i) {
        // Every 100 sessions, the previous folder key is closed and "Site N" is opened with N = i
        // / 100, so s1999 falls in Site 19. The last folder is closed after the loop.
        if (i % 100 == 0)
            body += (i ? "</key>" : "") + std::string("<key name=\"Site ") +
                    std::to_string(i / 100) + "\">";
        // The host's third part is i / 250 and its fourth is i % 250. For i = 1999 these are 7 and
        // 249, matching the host in the last candidate's expected brief.
        body += crt_session(
            "s" + std::to_string(i),
            str("Hostname", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)) +
                str("Username", "ops") + str("Protocol Name", "SSH2") + port("22") + settings);
    }
    body += "</key>";
    auto out = kd::parse_securecrt_xml(crt(body));
    ASSERT_EQ(out.candidates.size(), static_cast<std::size_t>(sessions));
    EXPECT_EQ(brief(out.candidates.back()), "s1999|10.1.7.249|22|ops|password|-|Site 19|SecureCRT");
    EXPECT_EQ(out.warnings, Lines{});
    // left_out() is 0, so no preview or parser limit dropped anything from the 2000 sessions.
    EXPECT_EQ(out.left_out(), 0u);
}

// SecureCRT keeps each session on disk as an .ini file; given one, the reader says what it is
// and what it takes instead.
TEST(ImportSecureCrt, SessionIniFileIsNamed) {
    // A session .ini is made of S: and D: prefixed lines. With or without a byte-order mark, the
    // reader recognises it and returns no candidates and one explanatory warning instead of a
    // parse error. For other non-XML text, rfind with position 0 checks that the warning starts
    // with the parser's prefix.
    const std::string ini =
        "S:\"Protocol Name\"=SSH2\r\nS:\"Hostname\"=web01.lan\r\nS:\"Username\"=deploy\r\n"
        "D:\"[SSH2] Port\"=00000016\r\n";
    for (const std::string& text : {ini, "\xEF\xBB\xBF" + ini}) {
        auto out = kd::parse_securecrt_xml(text);
        EXPECT_TRUE(out.candidates.empty());
        EXPECT_EQ(
            out.warnings,
            Lines{"This is a SecureCRT session file (.ini), which holds a single session; the "
                  "import takes SecureCRT's XML export (Tools \u2192 Export Settings\u2026, "
                  "XML format)"});
    }
    // Any other text that is not XML keeps the parser's own words.
    EXPECT_EQ(
        kd::parse_securecrt_xml("Hostname=web01\n").warnings.at(0).rfind("XML parse error: ", 0),
        0u);
}

// The internal subset holds a comment containing "]" then ">", which is also how the subset ends,
// so skipping the DTD must not stop there. If it did, the rest of the subset would be read as
// document content.
TEST(ImportSecureCrt, EntitiesAreNeverExpandedOrFetched) {
    // A billion-laughs DTD and external entities (a local file, a loopback URL): the DTD is
    // skipped unread, so every reference to them is unresolved and its text run is dropped.
    std::string doc =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE VanDyke [\n"
        "  <!ENTITY a \"aaaaaaaaaa\"> <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
        "  <!ENTITY file SYSTEM \"file:///etc/passwd\"> <!ENTITY net SYSTEM "
        "\"http://127.0.0.1:9/x\">\n"
        "  <!ENTITY % p SYSTEM \"http://127.0.0.1:9/p.dtd\"> %p; <!-- ] > -->\n"
        "]>\n" +
        crt("").substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
    // crt("") is used without its XML declaration, because this document carries its own. The
    // session is inserted before the first </key>, which closes Sessions, so it sits inside that
    // key.
    doc.insert(doc.find("</key>"),
               crt_session("s", str("Hostname", "h&b;") + str("Username", "&file;&net;")));
    // Two value runs hold unresolved references, the host and the user name, hence the count of 2.
    // The host is left empty, and the session is dropped with no empty-host warning: the warnings
    // hold only that one line.
    auto out = kd::parse_securecrt_xml(doc);
    EXPECT_EQ(briefs(out), Lines{});  // the host's only run held an unresolved entity
    // ...which the user is told, rather than finding no sessions unexplained.
    EXPECT_EQ(out.warnings, Lines{"2 values held entity references that are not expanded; their "
                                  "text was left out"});

    // With the host run replaced by plain text the session is read. The user run is still dropped,
    // so the user stays empty.
    doc.replace(doc.find("h&b;"), 4, "host");
    EXPECT_EQ(briefs(kd::parse_securecrt_xml(doc)), Lines{"s|host|22||password|-||SecureCRT"});
}

// When name appears twice, the last value wins. The attribute must be spelled name in lower case
// and as a whole word, so Name and xname give nothing. Blanks around "=" are allowed, and the
// value comes back raw, with &amp; unresolved. Without a name attribute the result is the empty
// string. The leading "<" is optional, as the second and fourth calls show.
TEST(ImportSecureCrt, NameAttribute) {
    EXPECT_EQ(kd::xml_name_attribute("<key name=\"a\" name='b'>"), "b");
    EXPECT_EQ(kd::xml_name_attribute("key Name=\"a\" xname=\"b\""), "");
    EXPECT_EQ(kd::xml_name_attribute("key name = \"A&amp;B\""), "A&amp;B");
    EXPECT_EQ(kd::xml_name_attribute("key"), "");
}

// ---- OpenSSH configuration ----

const std::string kNoHost =
    "No host to import: no Host line names a host (patterns such as Host * only give settings "
    "to other hosts)";

// Single Host blocks. Keywords match in any letter case, with a blank or "=" before the value, and
// unknown keywords are ignored. A port that is not a number falls back to 22 with a warning.
// Quoted values keep their blanks and "#". A lone CR ends a line, as "Host web\r User a" shows by
// giving web the user a.
TEST(ImportSshConfig, Blocks) {
    const std::vector<FileCase> cases = {
        {"Host web\n HostName 10.0.0.7\n User deploy\n Port 2200\n IdentityFile "
         "~/.ssh/id_ed25519\n",
         {"web|10.0.0.7|2200|deploy|key|~/.ssh/id_ed25519||SshConfig"},
         {}},
        {"Host db", {"db|db|22||password|-||SshConfig"}, {}},
        {"Host web\n HOSTNAME=10.0.0.7\n", {"web|10.0.0.7|22||password|-||SshConfig"}, {}},
        {"Host web\n Port = 2222\n", {"web|web|2222||password|-||SshConfig"}, {}},
        {"Host web\n Port ssh\n",
         {"web|web|22||password|-||SshConfig"},
         {"Line 2: the port \"ssh\" is not a number from 0 to 65535; web is imported with port "
          "22"}},
        // A Match line ends the block: what follows it applies only where it matches.
        {"Host web\n Match host x\n User root\n",
         {"web|web|22||password|-||SshConfig"},
         {"Line 2: Match is not supported; the settings below it, up to the next Host line, are "
          "not applied"}},
        {"# Host commented\n\n  \nHost web\r\n  # User x\r\n",
         {"web|web|22||password|-||SshConfig"},
         {}},
        {"Host web\n IdentityFile \"~/my key\"\n", {"web|web|22||key|~/my key||SshConfig"}, {}},
        // A "#" that begins a word ends the line; inside a word or quotes it is text.
        {"Host pi  # Raspberry Pi\n HostName 10.0.0.2 #lab\n User pi#1\n",
         {"pi|10.0.0.2|22|pi#1|password|-||SshConfig"},
         {}},
        {"Host pi # Raspberry Pi\n", {"pi|pi|22||password|-||SshConfig"}, {}},
        {"Host web\n IdentityFile \"/keys/a #1\" # mine\n",
         {"web|web|22||key|/keys/a #1||SshConfig"},
         {}},
        {"Host web\r User a\r\rHost db\r\n User b",
         {"web|web|22|a|password|-||SshConfig", "db|db|22|b|password|-||SshConfig"},
         {}},
        // Several aliases without HostName: one session each; patterns drop one by one.
        {"Host a b\n User u\n",
         {"a|a|22|u|password|-||SshConfig", "b|b|22|u|password|-||SshConfig"},
         {}},
        {"Host a *.corp !bad c?\n", {"a|a|22||password|-||SshConfig"}, {}},
        {"Host a b\n HostName 10.0.0.1\n", {"a b|10.0.0.1|22||password|-||SshConfig"}, {}},
        {"Host web\n HostName=\nHost db\n",
         {"db|db|22||password|-||SshConfig"},
         {"Host 'web' has empty hostname, skipping"}},
        // A file of patterns alone gives every host settings, and names none.
        {"Host\nHostName x\n", {}, {kNoHost}},
        {"Host *\n User deploy\nHost gpu? *.github.com\n ForwardAgent yes\n", {}, {kNoHost}},
    };
    // "Host a b" gives a session per alias. With a HostName the aliases end up alike and merge
    // into one session named "a b". Patterns such as *.corp, !bad and c? are dropped alias by
    // alias, and a plain alias beside them is kept. An empty HostName skips the host with a
    // warning. A file whose Host lines name no single host gives no candidate but the kNoHost
    // warning.
    expect_reads(kd::parse_ssh_config, cases);
}

// A host takes the first value ssh obtains for it, within a block and over the blocks that
// match it, as `ssh -G` shows.
TEST(ImportSshConfig, FirstValueAsSshTakesIt) {
    // Within a block, the first User, HostName, Port and IdentityFile win. The later Port 70000 is
    // ignored without a range warning, and only a second IdentityFile is reported, by its own
    // line, 9. Across blocks, a host gathers values from every Host line naming it, in file order:
    // web takes User a from the first block and Port 2200 and its key from the second.
    const std::vector<FileCase> cases = {
        {"Host web\n User a\n User b\n HostName 10.0.0.1\n HostName 10.0.0.2\n Port=+80\n Port "
         "70000\n IdentityFile ~/.ssh/a\n IdentityFile ~/.ssh/b\n",
         {"web|10.0.0.1|80|a|key|~/.ssh/a||SshConfig"},
         {"Line 9: IdentityFile \"~/.ssh/b\" is not tried; web is imported with the first one "
          "only"}},
        {"Host web db\n User a\nHost web\n User b\n Port 2200\n IdentityFile ~/.ssh/w\nHost  db  "
         "# again\n IdentityFile ~/.ssh/d\n",
         {"web|web|2200|a|key|~/.ssh/w||SshConfig", "db|db|22|a|key|~/.ssh/d||SshConfig"},
         {}},
        // Hosts of one line that end up alike stay one session; %h makes them differ.
        {"Host web db\n HostName %h.example.net\nHost v6\n HostName fe80::1%%eth0\n",
         {"web|web.example.net|22||password|-||SshConfig",
          "db|db.example.net|22||password|-||SshConfig",
          "v6|fe80::1%eth0|22||password|-||SshConfig"},
         {}},
        {"Host web db\n HostName %p.example.net\nHost x\n HostName x%\n",
         {},
         {"Line 2: HostName \"%p.example.net\" holds %p, which ssh does not expand there; web, db "
          "are not imported",
          "Line 4: HostName \"x%\" holds %, which ssh does not expand there; x is not imported"}},
        {"Host web\n Port 99999\n",
         {"web|web|22||password|-||SshConfig"},
         {"Line 2: the port \"99999\" is not a number from 0 to 65535; web is imported with port "
          "22"}},
    };
    // In HostName, %h becomes the alias and %% a single %, so web and db stay separate sessions.
    // Any other % token, or a trailing %, drops every alias of that block, and the warning lists
    // them as "web, db".
    expect_reads(kd::parse_ssh_config, cases);
}

// What a configuration loses is said line by line, naming the sessions it changes.
TEST(ImportSshConfig, WarningsSayWhatIsLost) {
    // Each warning gives the line of the setting and the sessions it affects. Include is reported
    // and not followed. ProxyJump and ProxyCommand make sessions direct connections. ProxyCommand
    // none is not reported, and for c it comes first, so the ProxyJump after it is not the value
    // taken and is not reported either.
    const std::vector<FileCase> cases = {
        {"Include config.d/*.conf   # per-project hosts\nHost db\n",
         {"db|db|22||password|-||SshConfig"},
         {"Line 1: Include is not followed: config.d/*.conf"}},
        {"Host bastion\n HostName 203.0.113.5\nHost web-02\n HostName 10.1.0.2\n ProxyJump "
         "bastion\n",
         {"bastion|203.0.113.5|22||password|-||SshConfig",
          "web-02|10.1.0.2|22||password|-||SshConfig"},
         {"Line 5: ProxyJump is not supported; web-02 is imported as a direct connection"}},
        {"Host a b\n ProxyCommand ssh -W %h:%p gw\nHost c\n ProxyCommand none\n ProxyJump gw\n",
         {"a|a|22||password|-||SshConfig", "b|b|22||password|-||SshConfig",
          "c|c|22||password|-||SshConfig"},
         {"Line 2: ProxyCommand is not supported; a, b are imported as direct connections"}},
        {"IdentityFile ~/.ssh/id_ed25519\nHost *\n User deploy\n IdentityFile ~/.ssh/work\n "
         "ServerAliveInterval 30\n ProxyJump gw\nHost db\n",
         {"db|db|22||password|-||SshConfig"},
         {"Line 1: IdentityFile at the top is not applied to db",
          "Line 3: User under Host * is not applied to db",
          "Line 4: IdentityFile under Host * is not applied to db",
          "Line 6: ProxyJump under Host * is not supported; db is imported as a direct "
          "connection"}},
        // A pattern is named only for the hosts it matches, and only where ssh takes its value.
        {"Host db\nHost *.corp !x  # work\n Port 2222\nHost gpu?\n User ml\n",
         {"db|db|22||password|-||SshConfig"},
         {}},
        {"Host gpu1 gpu12 x.corp\n User me\nHost *.corp !x  # work\n Port 2222\nHost gpu?\n User "
         "ml\n ForwardAgent no\n",
         {"gpu1|gpu1|22|me|password|-||SshConfig", "gpu12|gpu12|22|me|password|-||SshConfig",
          "x.corp|x.corp|22|me|password|-||SshConfig"},
         {"Line 4: Port under Host *.corp !x is not applied to x.corp"}},
        {"Host *\n User admin\nHost web\n User deploy\n",
         {"web|web|22|deploy|password|-||SshConfig"},
         {"Line 2: User under Host * is not applied to web"}},
        {"Host web\n User deploy\nHost *\n User admin\n",
         {"web|web|22|deploy|password|-||SshConfig"},
         {}},
        {"Host web\nMatch host *.internal exec \"test -f x\"\n User ops\n ProxyJump gw\nHost db\n "
         "User u\n",
         {"web|web|22||password|-||SshConfig", "db|db|22|u|password|-||SshConfig"},
         {"Line 2: Match is not supported; the settings below it, up to the next Host line, are "
          "not applied"}},
        // The key is checked where it is named, and the line of the IdentityFile is given.
        {"Host web\n HostName 10.0.0.5\n IdentityFile ${HOME}/.ssh/id_rsa\nHost old\n IdentityFile "
         "~/.ssh/id_rsa.pub\n",
         {"web|10.0.0.5|22||key|~/.ssh/id_rsa||SshConfig", "old|old|22||password|-||SshConfig"},
         {"Line 5: the key \"~/.ssh/id_rsa.pub\" is not carried over: a .pub file is a public key; "
          "old is imported with a password"}},
        // A key in an agent is not used: the host asks for its password.
        {"Host web\n IdentityAgent ~/.1password/agent.sock\nHost db\n IdentitiesOnly yes\nHost "
         "gw\n "
         "IdentitiesOnly yes\n IdentityFile ~/.ssh/gw\n IdentityAgent SSH_AUTH_SOCK\nHost k\n "
         "IdentityAgent none\n",
         {"web|web|22||password|-||SshConfig", "db|db|22||password|-||SshConfig",
          "gw|gw|22||key|~/.ssh/gw||SshConfig", "k|k|22||password|-||SshConfig"},
         {"Line 2: IdentityAgent is not supported; web is imported with a password",
          "Line 4: IdentitiesOnly is set without an IdentityFile; db is imported with a "
          "password"}},
        {"Host *\n IdentityAgent \"~/Library/Group Containers/op/agent.sock\"\nHost a b c d e f\n",
         {"a|a|22||password|-||SshConfig", "b|b|22||password|-||SshConfig",
          "c|c|22||password|-||SshConfig", "d|d|22||password|-||SshConfig",
          "e|e|22||password|-||SshConfig", "f|f|22||password|-||SshConfig"},
         {"Line 2: IdentityAgent under Host * is not supported; a, b, c, d, e and 1 more are "
          "imported with a password"}},
        // Settings that change a connection and are not carried over: one count each per file.
        {"Host *\n ForwardAgent yes\nHost a\n LocalForward 8080 localhost:80\n ForwardAgent no\n"
         "Host b\n RequestTTY force\n RemoteCommand tmux attach\n Ciphers aes256-gcm@openssh.com\n"
         "Host c\n ForwardX11 yes\n RequestTTY no\n",
         {"a|a|22||password|-||SshConfig", "b|b|22||password|-||SshConfig",
          "c|c|22||password|-||SshConfig"},
         {"Not carried over: ForwardAgent (3 sessions), ForwardX11 (1 session), LocalForward (1 "
          "session), RemoteCommand (1 session), RequestTTY (1 session), Ciphers (1 session)"}},
    };
    // Settings at the top or under a pattern are named only for hosts they match, and only where
    // they would give the first value. Host * before web names web for User; after it, it is
    // silent. gpu? matches gpu1, not gpu12. IdentityAgent alone, or IdentitiesOnly without a key,
    // gives a password session; a kept IdentityFile wins. Host lists stop after five names. Lost
    // settings get one summary line; ForwardAgent no under gpu? and RequestTTY no under c are not
    // counted.
    expect_reads(kd::parse_ssh_config, cases);
}

// ---- CSV ----

TEST(ImportCsv, Lines) {
    struct Case {
        std::string line;
        Lines want;
        Lines warnings;
    } cases[] = {
        {"Prod API,10.0.0.9,22,deploy,password,",
         {"Prod API|10.0.0.9|22|deploy|password|-||CSV"},
         {}},
        {",10.0.0.9", {"10.0.0.9|10.0.0.9|22||password|-||CSV"}, {}},
        {"\"Web, main\",10.0.0.9,2222,u,KEY,/keys/web.pem",
         {"Web, main|10.0.0.9|2222|u|key|/keys/web.pem||CSV"},
         {}},
        {"a,h,22,u,password,/k", {"a|h|22|u|password|/k||CSV"}, {}},
        {"x,\"  \",22", {}, {"Line 2 has empty host, skipping"}},
        {"justname", {}, {"Line 2 is malformed (too few fields)"}},
        {"a,h,65536",
         {"a|h|22||password|-||CSV"},
         {"Line 2: the port \"65536\" is not a number from 0 to 65535; a is imported with port "
          "22"}},
        {"a,h,ssh,u,Kerberos",
         {"a|h|22|u|password|-||CSV"},
         {"Line 2 has an unknown auth type, imported as password",
          "Line 2: the port \"ssh\" is not a number from 0 to 65535; a is imported with port "
          "22"}},
        // An auth cell may hold the password itself: it is never shown.
        {"a,h,22,u,Summer2024!",
         {"a|h|22|u|password|-||CSV"},
         {"Line 2 has an unknown auth type, imported as password"}},
        {"a,h,,u,PASSWORD", {"a|h|22|u|password|-||CSV"}, {}},
        {"a,h,+2200,u,key,,folder,extra",
         {"a|h|2200|u|password|-||CSV"},
         {"Line 2: the key is not carried over: no path is given; a is imported with a password"}},
        {"a,h,22,u,key,${HOME}/.ssh/id_rsa", {"a|h|22|u|key|~/.ssh/id_rsa||CSV"}, {}},
        {"\"say \"\"hi\"\"\" there,h", {"say \"hi\" there|h|22||password|-||CSV"}, {}},
    };
    // Auth key with an empty key cell falls back to password with a warning. Auth password keeps a
    // given key path in key_path, as the /k row shows. A doubled quote inside a quoted cell is one
    // quote, and a cell of blanks is an empty host. When both apply, the auth warning comes before
    // the port warning.
    for (const auto& c : cases) {
        auto out = kd::parse_csv("name,host,port,user,auth,key\r\n" + c.line + "\r\n");
        EXPECT_EQ(briefs(out), c.want) << c.line;
        EXPECT_EQ(out.warnings, c.warnings) << c.line;
    }
}

TEST(ImportCsv, FileShapes) {
    // Given when the first line names no column and is read as data, so every line, the first
    // included, is read in the fixed order.
    const std::string fixed_order =
        "Line 1 does not name the columns, so every line is read as name, host, port, username, "
        "auth_type, key_path";
    // Given when a single-column first line names no known column yet is still taken as the
    // header. Its one value is lost, as the servers case shows.
    const std::string read_as_header =
        "Line 1 does not hold the column names (name, host, port, username, auth_type, key_path) "
        "but was read as the header, so it is not imported";
    const std::vector<FileCase> cases = {
        {"Name,Host Name\n\n  \njustname\na,h",
         {"a|h|22||password|-||CSV"},
         {"Line 4 is malformed (too few fields)"}},
        {"name,host\n", {}, {}},
        {"", {}, {"CSV file is empty"}},
        // A list without its header row is read whole in the fixed order, and says so.
        {"web1,10.0.0.1\nweb2,10.0.0.2",
         {"web1|10.0.0.1|22||password|-||CSV", "web2|10.0.0.2|22||password|-||CSV"},
         {fixed_order}},
        {"LABEL;ADDRESS;PORT\nweb1;10.0.0.1;2222\n\"db;main\";10.0.0.2\n",
         {"web1|10.0.0.1|2222||password|-||CSV", "db;main|10.0.0.2|22||password|-||CSV"},
         {"The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        {"web1;10.0.0.1\nweb2;10.0.0.2",
         {"web1|10.0.0.1|22||password|-||CSV", "web2|10.0.0.2|22||password|-||CSV"},
         {fixed_order,
          "The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        // A ";" inside a comma-separated list is text.
        {"name,host\na;b,h", {"a;b|h|22||password|-||CSV"}, {}},
        // Comments and blank lines before the header are skipped; the header decides the
        // separator even when a comment holds commas.
        {"# Sessions, exported 2024-05-01, 2 rows\n\nname;host;port\nweb1;10.0.0.1;2222\n",
         {"web1|10.0.0.1|2222||password|-||CSV"},
         {"The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        // One column of hosts, named or not.
        {"Host\nweb1.example.com\n10.0.0.2\n",
         {"web1.example.com|web1.example.com|22||password|-||CSV",
          "10.0.0.2|10.0.0.2|22||password|-||CSV"},
         {}},
        {"servers\nweb1.example.com\n",
         {"web1.example.com|web1.example.com|22||password|-||CSV"},
         {read_as_header}},
    };
    expect_reads(kd::parse_csv, cases);
}

// Records, separators and lines that are no session.
TEST(ImportCsv, RecordsAndSeparators) {
    const std::vector<FileCase> cases = {
        // A quote that never closes does not swallow the rows after it.
        {"name,host,notes\nweb,10.0.0.1,\"5 units\ndb,10.0.0.2,x\n",
         {"web|10.0.0.1|22||password|-||CSV", "db|10.0.0.2|22||password|-||CSV"},
         {"Line 1: the column \"notes\" is not known; its values are not imported"}},
        // Only a field that begins with its quote runs on over lines (one opened inside a field
        // ends with the line, as before); line numbers go on counting inside it.
        // A line break inside a quoted cell (a spreadsheet's Alt+Enter) is a space.
        {"name,host\ntv 24\",h1\ntv 32\",h2\n\"a\r\nb\",\"h3\"\nbad\n",
         {"a b|h3|22||password|-||CSV"},
         {"Line 2 is malformed (too few fields)", "Line 3 is malformed (too few fields)",
          "Line 6 is malformed (too few fields)"}},
        {"sep=\t\nname\thost\nweb\t10.0.0.1\n", {"web|10.0.0.1|22||password|-||CSV"}, {}},
        {"SEP=,\nname,host\nweb,10.0.0.1\n", {"web|10.0.0.1|22||password|-||CSV"}, {}},
        {"name,host\n,,\nweb,10.0.0.1\n",
         {"web|10.0.0.1|22||password|-||CSV"},
         {"Line 2 holds no values, only separators; it is skipped"}},
        // A commented header above the real one: the real one is not a session.
        {"# name, host, port\nname,host,port\nweb,10.0.0.1,22\n",
         {"web|10.0.0.1|22||password|-||CSV"},
         {"Line 2 holds column names, not a session; it is skipped"}},
        // Comments before the header that name no column are skipped; rows after it too.
        {"# exported, 2 rows\n#\nname,host\n  # web,h\nweb,10.0.0.1\n",
         {"web|10.0.0.1|22||password|-||CSV"},
         {}},
        // A header of names none of which is known gives nothing; in the fixed order nothing of
        // an unnamed column is shown.
        {"a,b,c,d,e\nweb,10.0.0.1,22,root,s3cr3t\n",
         {},
         {"Line 1 names no column this import knows, so none of its 1 row is imported; name the "
          "columns name, host, port, username, auth_type and key_path (a host column may also be "
          "named " +
          std::string(kHostColumnNames) + ")"}},
        {"web,10.0.0.1,22,root,s3cr3t\n",
         {"web|10.0.0.1|22|root|password|-||CSV"},
         {"Line 1 does not name the columns, so every line is read as name, host, port, username, "
          "auth_type, key_path",
          "Line 1 has an unknown auth type, imported as password"}},
        {"name,host,port\nweb,web1:2222,2222\nv6,[::1],22\nbare,fe80::1%eth0,\nodd,[::1]x,\n",
         {"web|web1|2222||password|-||CSV", "v6|::1|22||password|-||CSV",
          "bare|fe80::1%eth0|22||password|-||CSV"},
         {"Line 5: the host \"[::1]x\" is not a host name or an address; odd is not imported"}},
        {"name,host\nidn,b\xC3\xBC"
         "cher.example\nlead,-oProxyCommand=x\nrepl,\xEF\xBF\xBD\n",
         {"idn|b\xC3\xBC"
          "cher.example|22||password|-||CSV"},
         {"Line 3: the host \"-oProxyCommand=x\" is not a host name or an address; lead is not "
          "imported",
          "Line 4: the host \"\xEF\xBF\xBD\" is not a host name or an address; repl is not "
          "imported"}},
    };
    // sep= on the first line sets the separator, a tab or a comma in either letter case, and is
    // not read as a header. A commented line that names columns becomes the header, so the real
    // one is skipped as a row. Without a header the fifth column is read as auth and never echoed.
    // Host cells accept host:port, bracketed IPv6 and a %zone, and keep non-ASCII names. A bracket
    // with trailing text, a leading "-" or a replacement character is refused.
    expect_reads(kd::parse_csv, cases);
}

// A header that names the host column is read by its names, in any order and letter case.
TEST(ImportCsv, ColumnsByTheirNames) {
    // Header names are trimmed and matched in any letter case. Login, Address, Label, Identity
    // File, Folder and ip are all read. The first host-like column wins, and a later one is
    // reported as not read, while an exact repeat is reported as a repeat. A one-field row is
    // enough when the host column comes first, and the name then takes the host.
    const std::vector<FileCase> cases = {
        {"host,user,port\nweb1.example.com,alice,2222\n",
         {"web1.example.com|web1.example.com|2222|alice|password|-||CSV"},
         {}},
        // A key column without an auth column means the key is used.
        {" Login ,ADDRESS, Notes ,Label,Identity File,Folder\nalice,10.0.0.1,prod box,web,/k/id,"
         "Ops\n",
         {"web|10.0.0.1|22|alice|key|/k/id|Ops|CSV"},
         {"Line 1: the column \"Notes\" is not known; its values are not imported"}},
        // The program's own CSV export, folder included.
        {"name,host,port,username,auth_type,key_path,folder\ndb,h,2222,u,password,/k,Prod\nw,h,"
         "22,u,key,/k,\n",
         {"db|h|2222|u|password|/k|Prod|CSV", "w|h|22|u|key|/k||CSV"},
         {}},
        {"hostname,name,host\nh1,a,h2\nh3\n",
         {"a|h1|22||password|-||CSV", "h3|h3|22||password|-||CSV"},
         {"Line 1: the column \"host\" is not read; the host is taken from \"hostname\""}},
        {"host,name,host\nh1,a,h2\n",
         {"a|h1|22||password|-||CSV"},
         {"Line 1: the column \"host\" repeats an earlier one; it is not read"}},
        {"name,host\njustname\n", {}, {"Line 2 is malformed (too few fields)"}},
        {"name,ip,port\nweb,10.0.0.1,2222\n", {"web|10.0.0.1|2222||password|-||CSV"}, {}},
    };
    expect_reads(kd::parse_csv, cases);
}

// Every reader's entries pass the same checks, and each warning names the entry's line.
TEST(ImportReaders, EntriesAreCheckedAlike) {
    const std::string csv_head = "name,host,port,username,auth_type,key_path\n";
    // long_host is one byte over the 253-byte host limit named in the warnings. long_name is far
    // over the 4096-byte name limit.
    const std::string long_host(254, 'h'), long_name(5000, 'n');
    // Every case goes through read_sessions with a format, so decoding and the shared entry checks
    // run exactly as a preview runs them.
    struct Case {
        ImportFormat format;
        std::string bytes;
        Lines want;
        Lines warnings;
    } cases[] = {
        {ImportFormat::CSV,
         csv_head + "a,10.4.0.2" + std::string(1, '\0') + "evil\nb,h,22,x\x1b[2J",
         {},
         {"Line 2: the host holds a control character; a is not imported",
          "Line 3: the user name holds a control character; b is not imported"}},
        // A lone carriage return ends a line, as LF and CRLF do.
        {ImportFormat::CSV,
         "name,host,port,username\rb,h,22,c\rd,h2,22,m4\r\ne,h3",
         {"b|h|22|c|password|-||CSV", "d|h2|22|m4|password|-||CSV", "e|h3|22||password|-||CSV"},
         {}},
        {ImportFormat::CSV,
         csv_head + "a," + long_host + "\n" + long_name + ",h\nok," + std::string(253, 'h'),
         {"ok|" + std::string(253, 'h') + "|22||password|-||CSV"},
         {"Line 2: the host is longer than 253 bytes; a is not imported",
          "Line 3: the name is longer than 4096 bytes; " + std::string(40, 'n') +
              "\u2026 is not imported"}},
        {ImportFormat::CSV,
         csv_head + "net,10.0.1.59/24\nu,user@52.231.73.140\nv,bob@h,22,carol\nw,bob@\n",
         {"net|10.0.1.59|22||password|-||CSV", "u|52.231.73.140|22|user|password|-||CSV",
          "v|h|22|carol|password|-||CSV"},
         {"Line 3: the host \"user@52.231.73.140\" holds a user name; u is imported with host "
          "\"52.231.73.140\" and user \"user\"",
          "Line 4: the host \"bob@h\" holds a user name; v is imported with host \"h\" and its own "
          "user \"carol\"",
          "Line 5: the host \"bob@\" has no host after its @; w is not imported"}},
        {ImportFormat::SshConfig,
         "Host a\n HostName 10.4.0.2" + std::string(1, '\0') + "evil\nHost b\n User root@\x7f\n",
         {},
         {"Line 2: the host holds a control character; a is not imported",
          "Line 4: the user name holds a control character; b is not imported"}},
        {ImportFormat::SshConfig,
         "Host gw\n HostName admin@10.0.0.1/32\nHost lan\n HostName 10.0.0.0/8x\n",
         {"gw|10.0.0.1|22|admin|password|-||SshConfig"},
         {"Line 2: the host \"admin@10.0.0.1/32\" holds a user name; gw is imported with host "
          "\"10.0.0.1\" and user \"admin\"",
          "Line 4: the host \"10.0.0.0/8x\" is not one host (it holds a /); lan is not imported"}},
        {ImportFormat::MobaXterm,
         bookmarks({"SubRep=Prod",
                    "a=" + moba_ssh("root@10.0.0.9%22%", "_ProfileDir_\\.ssh\\id_rsa"),
                    "b=" + moba_ssh("10.0.0.8%22%u", "/home/u/.ssh/b"), "c= #109#0%h\x01%22"}),
         {"a|10.0.0.9|22|root|password|-|Prod|MobaXterm",
          "b|10.0.0.8|22|u|key|/home/u/.ssh/b|Prod|MobaXterm"},
         {"Line 3: the host \"root@10.0.0.9\" holds a user name; a is imported with host "
          "\"10.0.0.9\" and user \"root\"",
          "Line 3: the key \"_ProfileDir_\\.ssh\\id_rsa\" is not carried over: MobaXterm's "
          "folder _ProfileDir_ is not known on this computer; a is imported with a password",
          "Line 5: the host holds a control character; c is not imported"}},
        {ImportFormat::SecureCRT,
         crt(crt_session("a", str("Hostname", "h&#1;")) + "\n" +
             crt_session("b", str("Hostname", "h") + str("Identity Filename V2", "id_rsa"))),
         {"b|h|22||password|-||SecureCRT"},
         {"Line 4: the host holds a control character; a is not imported",
          "Line 5: the key \"id_rsa\" is not carried over: it is a relative path; b is imported "
          "with a password"}},
    };
    // A NUL, ESC, DEL or code 1 in a host or user name drops the session. A host of 254 bytes is
    // refused and one of 253 kept. A refused over-long name appears in its warning as its first 40
    // bytes and an ellipsis. A prefix length after an address is dropped, but /8x is refused.
    // user@host is split, a user column wins over the user in the host, and an @ with nothing
    // after it drops the session.
    for (const auto& c : cases) {
        auto out = kd::read_sessions(c.format, c.bytes);
        EXPECT_EQ(briefs(out), c.want) << c.bytes.substr(0, 120);
        EXPECT_EQ(out.warnings, c.warnings) << c.bytes.substr(0, 120);
    }
}

// A byte-order mark is not part of the first line, and UTF-16 is decoded, not read as bytes.
TEST(ImportReaders, LineFilesInOtherEncodings) {
    // The user and host carry a non-ASCII letter, so reading UTF-16 as single bytes, or keeping
    // the mark inside the first field, would change the brief and fail the case.
    const std::string config = "Host web\n User r\xC3\xA9\n";
    const std::string csv = "name,host,port,user\nweb,h\xC3\xA9,22,r\n";
    const std::string config_want = "web|web|22|r\xC3\xA9|password|-||SshConfig";
    const std::string csv_want = "web|h\xC3\xA9|22|r|password|-||CSV";
    struct Case {
        ImportFormat format;
        std::string bytes;
        std::string want;
    } cases[] = {
        {ImportFormat::SshConfig, "\xEF\xBB\xBF" + config, config_want},
        {ImportFormat::SshConfig, utf16(config, false), config_want},
        {ImportFormat::CSV, "\xEF\xBB\xBF" + csv, csv_want},
        {ImportFormat::CSV, utf16(csv, false), csv_want},
        {ImportFormat::CSV, utf16(csv, true), csv_want},
        {ImportFormat::CSV, utf16(csv, false, false), csv_want},
        {ImportFormat::CSV, utf16(csv, true, false), csv_want},
    };
    for (const auto& c : cases) {
        auto out = kd::read_sessions(c.format, c.bytes);
        EXPECT_EQ(briefs(out), Lines{c.want}) << c.bytes;
        EXPECT_TRUE(out.warnings.empty()) << c.bytes;
    }
    // Detection also passes over a leading byte-order mark, so the first Host line is still seen
    // and the configuration format is chosen.
    EXPECT_EQ(kd::detect_import_format("config", "\xEF\xBB\xBF" + config), ImportFormat::SshConfig);
}

// A preview hands on at most so many candidates, warnings and bytes of candidate text, and
// says what it left out; the first ones are kept.
TEST(ImportReaders, PreviewLimits) {
    // The default cap is 100,000 candidates. The call below passes 2 candidates, 3 warnings and
    // 1000 bytes of candidate text.
    EXPECT_EQ(kd::ReaderLimits{}.candidates, 100'000u);
    std::string csv = "name,host\n";
    for (int i = 0; i < 5; ++i) csv += "s" + std::to_string(i) + ",h\nbad\n";
    auto out = kd::read_sessions(ImportFormat::CSV, csv, {2, 3, 1000});
    EXPECT_EQ(briefs(out), (Lines{"s0|h|22||password|-||CSV", "s1|h|22||password|-||CSV"}));
    EXPECT_EQ(out.warnings,
              (Lines{"Line 3 is malformed (too few fields)", "Line 5 is malformed (too few fields)",
                     "Line 7 is malformed (too few fields)", "2 more warnings left out",
                     "Showing the first 2 of 5 sessions; 3 were left out"}));

    // A long folder path copied into every session counts against the text bytes.
    const std::string folder(600, 'f');
    // Each candidate carries the 600-byte folder name, so a and b use a little over 1200 of the
    // 1500 bytes. A third would pass the limit, so only the first two are handed on, and the note
    // counts c as left out.
    auto moba = kd::read_sessions(
        ImportFormat::MobaXterm,
        bookmarks({"SubRep=" + folder, "a= #109#0%h", "b= #109#0%h", "c= #109#0%h"}),
        {100, 100, 1500});
    ASSERT_EQ(moba.candidates.size(), 2u);
    EXPECT_EQ(moba.candidates[1].folder_path, Lines{folder});
    EXPECT_EQ(moba.warnings, Lines{"Showing the first 2 of 3 sessions; 1 were left out"});
}

}  // namespace

namespace {

// Bytes that are not text, and lines of megabytes, give candidates and warnings, never a crash.
TEST(ImportReaders, SurviveBinaryAndHugeLines) {
    // The fixed seed makes the megabyte of noise the same on every run, so a failure can be
    // reproduced from the test alone.
    std::mt19937 rng(7);
    std::string noise(1 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    const std::string huge_line = "a," + std::string(4'000'000, 'h') + "\n";
    // The inputs are the noise alone, the noise behind each byte-order mark, and the
    // 4,000,000-byte line, either bare or after each format's opening. For the big-endian mark,
    // one noise byte is dropped, leaving an odd byte count for UTF-16.
    for (const std::string& bytes :
         {noise, "\xFF\xFE" + noise, "\xFE\xFF" + noise.substr(1), "\xEF\xBB\xBF" + noise,
          huge_line, "[Bookmarks]\nbig= #109#0%" + huge_line, "<a>" + huge_line,
          "Host " + huge_line}) {
        // Readers that take text get the lossy UTF-8 form, while parse_mobaxterm and detection get
        // the raw bytes. The results are discarded, so the loop only checks that every call
        // returns.
        std::string text = kd::utf8_lossy(bytes);
        (void)kd::parse_mobaxterm(bytes);
        (void)kd::parse_securecrt_xml(text);
        (void)kd::parse_ssh_config(text);
        (void)kd::parse_csv(text);
        (void)kd::detect_import_format("f", bytes);
    }
    // Nothing of such a field is kept.
    auto huge = kd::parse_csv("name,host\n" + huge_line);
    // The host cell is refused as longer than 253 bytes, so no candidate is made. The single
    // warning does not repeat the cell.
    EXPECT_TRUE(huge.candidates.empty());
    EXPECT_EQ(huge.warnings, Lines{"Line 2: the host is longer than 253 bytes; a is not imported"});
}

}  // namespace

namespace {

// Files as people write them (tests/fixtures/import): each is detected (or read in the format
// given) and read as the preview reads it.
std::string fixture(const std::string& name) {
    // KD_SOURCE_DIR comes from the build. The file is opened in binary mode so line endings and
    // encoding bytes reach the readers unchanged. A missing file yields an empty string, which the
    // test below treats as a failure.
    std::ifstream in(std::string(KD_SOURCE_DIR) + "/tests/fixtures/import/" + name,
                     std::ios::binary);
    // istreambuf_iterator copies every byte, whitespace and NULs included, unlike formatted
    // extraction.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each fixture is checked twice. Detection from its name and bytes must give detected, and
// read_sessions in read_as must give want and, unless warnings is nullopt, exactly those warnings.
TEST(ImportFixtures, FilesAsPeopleWriteThem) {
    struct Case {
        std::string file;
        std::optional<ImportFormat> detected;
        ImportFormat read_as;
        Lines want;
        std::optional<Lines> warnings;  // nullopt: not compared
    } cases[] = {
        // A header names its host column for an address, and a host name beside it is the name.
        {"csv_ip_port_api.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"10.20.0.11|10.20.0.11|5001||password|-||CSV",
          "10.20.0.12|10.20.0.12|5002||password|-||CSV"},
         Lines{"Line 1: the column \"api\" is not known; its values are not imported"}},
        {"csv_ip_username_password.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"192.168.1.10|192.168.1.10|22|gabe|password|-||CSV",
          "192.168.1.11|192.168.1.11|22|admin|password|-||CSV"},
         Lines{"Line 1: the column \"Password\" is not read: passwords are not imported"}},
        {"csv_server_ip.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"build box|172.16.4.2|2222|root|password|-||CSV"},
         Lines{}},
        {"csv_hostname_ip.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"worker1|10.0.3.21|22||password|-||CSV", "worker2|10.0.3.22|22||password|-||CSV"},
         Lines{}},
        {"csv_device_ip.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"core switch|10.0.0.254|22|netops|password|-||CSV"},
         Lines{}},
        // Names but none for the host: nothing is guessed.
        {"csv_no_host_column.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {},
         Lines{"Line 1 names the columns name, user, port but none of them the host, so none of "
               "its 1 row is imported; a host column is named " +
               std::string(kHostColumnNames)}},
        // A header written as a comment; its rows may use another separator.
        {"csv_comment_header_semicolon.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"host1.example.com|host1.example.com|22|user1|key|~/.ssh/id_host1||CSV",
          "host2.example.com|host2.example.com|2202|user2|password|-||CSV"},
         Lines{"The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        {"csv_comment_header_password.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"10.1.1.5|10.1.1.5|22|root|password|-||CSV"},
         Lines{"Line 1: the column \"password\" is not read: passwords are not imported"}},
        // Lines that are not hosts: comments, a quoted line break, Excel's "sep=", host:port,
        // texts that are no host, and bytes that are no text.
        {"csv_comment_rows.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|web1.example.com|22||password|-||CSV", "db|db1.example.com|22||password|-||CSV"},
         Lines{}},
        {"csv_quoted_line_break.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|10.0.0.1|22||password|-||CSV", "db|10.0.0.2|22||password|-||CSV"},
         Lines{"Line 1: the column \"notes\" is not known; its values are not imported"}},
        {"csv_excel_sep.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|10.0.0.1|2222||password|-||CSV"},
         Lines{}},
        {"csv_host_port.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|web1.example.com|2222||password|-||CSV", "v6|2001:db8::7|2200||password|-||CSV",
          "clash|db.example.com|2022||password|-||CSV"},
         Lines{"Line 4: the host \"db.example.com:2022\" names port 2022 but the port given is 22; "
               "clash is imported with port 2022"}},
        {"csv_not_a_host.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|web1.example.com|22||password|-||CSV"},
         Lines{"Line 2: the host \"do not use\" is not a host name or an address; old is not "
               "imported",
               "Line 3: the host \"*\" is not a host name or an address; any is not imported"}},
        {"csv_random_bytes.csv", ImportFormat::CSV, ImportFormat::CSV, {}, std::nullopt},
        // A password in a column read as the port is never shown.
        {"csv_password_in_port_column.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {},
         Lines{"Line 1 does not name the columns, so every line is read as name, host, port, "
               "username, auth_type, key_path",
               "Line 1 is not in the order name, host, port, username (its third column is not a "
               "port); \"box1\" at \"10.0.0.1\" is not imported",
               "Line 2 is not in the order name, host, port, username (its third column is not a "
               "port); \"box2\" at \"10.0.0.2\" is not imported"}},
        // Text in the encoding it was written in; Excel's "Unicode text" is tab-separated.
        {"csv_excel_windows1252.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"jos\u00E9|10.0.0.1|22|jos\u00E9|password|-||CSV"},
         Lines{"Line 2 is not UTF-8 text; the file was read as Windows-1252, so letters outside "
               "English in its names may be wrong"}},
        {"excel_unicode_text.txt",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|10.0.0.1|2222||password|-||CSV", "caf\u00E9|10.0.0.2|22||password|-||CSV"},
         Lines{"The separator looks like a tab rather than \",\"; the file was read with tabs"}},
        {"moba_utf8_no_mark.mxtsessions",
         ImportFormat::MobaXterm,
         ImportFormat::MobaXterm,
         {"web|10.0.0.1|22|root|password|-|Serv\u00E9ur|MobaXterm"},
         Lines{}},
        {"moba_cp1251.mxtsessions",
         ImportFormat::MobaXterm,
         ImportFormat::MobaXterm,
         {"\u0441\u0435\u0440\u0432\u0435\u0440 "
          "\u043f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0439|"
          "10.0.0.1|22|root|password|-|\u041f\u0430\u0440\u043a "
          "\u0413\u043e\u0440\u044c\u043a\u043e\u0433\u043e|"
          "MobaXterm",
          "\u0431\u0430\u0437\u0430 \u0434\u0430\u043d\u043d\u044b\u0445 "
          "\u0431\u0443\u0445\u0433\u0430\u043b\u0442\u0435\u0440\u0438\u0438|10.0.0.2|22|root|"
          "password|-|"
          "\u041f\u0430\u0440\u043a \u0413\u043e\u0440\u044c\u043a\u043e\u0433\u043e|MobaXterm"},
         Lines{"Line 2 is not UTF-8 text; the file was read as windows-1251, the encoding its text "
               "looks like"}},
        {"securecrt_windows1252.xml",
         ImportFormat::SecureCRT,
         ImportFormat::SecureCRT,
         {"Caf\u00E9|cafe.example.com|22|jos\u00E9|password|-||SecureCRT"},
         Lines{}},
        // Values ssh refuses.
        {"ssh_refused_values.conf",
         ImportFormat::SshConfig,
         ImportFormat::SshConfig,
         {"fine|10.0.0.9|22||password|-||SshConfig"},
         Lines{"Line 2: the port 0 is not a port ssh connects to; zero is not imported",
               "Line 4: the host \"web1.example.com extra\" is not a host name or an address; "
               "extra is not imported"}},
        {"csv_port_zero.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"ok|10.0.0.2|22||password|-||CSV"},
         Lines{"Line 2: the port 0 is not a port ssh connects to; zero is not imported"}},
        // Detected as they are read.
        {"ssh_host_forms",
         ImportFormat::SshConfig,
         ImportFormat::SshConfig,
         {"web|10.0.0.1|22||password|-||SshConfig", "db|db|22|postgres|password|-||SshConfig",
          "cache|cache|22||password|-||SshConfig"},
         Lines{}},
        {"moba_utf16.ini",
         ImportFormat::MobaXterm,
         ImportFormat::MobaXterm,
         {"web|10.0.0.1|22|root|password|-|Lab|MobaXterm"},
         Lines{}},
        // What is lost, counted once per session; quotes are not part of a Host name.
        {"ssh_lost_settings.conf",
         ImportFormat::SshConfig,
         ImportFormat::SshConfig,
         {"linode bc|203.0.113.5|22||password|-||SshConfig", "web|web|22||password|-||SshConfig"},
         Lines{"Not carried over: ForwardAgent (1 session), PubkeyAcceptedAlgorithms (1 session), "
               "HostKeyAlias (1 session), CertificateFile (1 session), SendEnv (1 session), SetEnv "
               "(1 session)"}},
        {"csv_separator_rows.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|10.0.0.1|22|root|password|-||CSV"},
         Lines{"Line 1: the columns \"notes\" and \"tag\" are not known; their values are not "
               "imported",
               "Line 3 and 2 more lines hold no values, only separators; they are skipped"}},
        {"securecrt_local_shell.xml",
         ImportFormat::SecureCRT,
         ImportFormat::SecureCRT,
         {"web|10.0.0.1|22||password|-||SecureCRT"},
         Lines{"1 non-SSH session skipped (non-SSH2 protocol)"}},
        {"securecrt_utf16.xml",
         ImportFormat::SecureCRT,
         ImportFormat::SecureCRT,
         {"web|10.0.0.1|22|jos\u00E9|password|-||SecureCRT"},
         Lines{}},
        // A list without a header laid out name, host, user, password: no row follows the
        // fixed order, so none is imported and no password becomes a user name.
        {"csv_headerless_password.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {},
         Lines{"Line 1 does not name the columns, so every line is read as name, host, port, "
               "username, auth_type, key_path",
               "The separator looks like \";\" rather than \",\"; the file was read with \";\"",
               "Line 1 is not in the order name, host, port, username (its third column is not a "
               "port); \"web1\" at \"10.0.0.11\" is not imported",
               "Line 2 is not in the order name, host, port, username (its third column is not a "
               "port); \"web2\" at \"10.0.0.12\" is not imported"}},
        {"csv_user_password_host.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|db1.example|22|admin|password|-||CSV",
          "backup|backup.example|2222|root|password|-||CSV",
          "plain|cache.example|22|ops|password|-||CSV"},
         Lines{
             "Line 2: the host \"admin:\u2026@db1.example\" holds a user name and a password; web "
             "is imported with host \"db1.example\" and user \"admin\", without the password",
             "Line 3: the host \"root:\u2026@backup.example:2222\" holds a user name and a "
             "password; backup is imported with host \"backup.example\" and user \"root\", "
             "without the password",
             "Line 4: the host \"ops@cache.example\" holds a user name; plain is imported with "
             "host \"cache.example\" and user \"ops\""}},
        {"csv_password_first_line.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {},
         Lines{"Line 1 does not name the columns, so every line is read as name, host, port, "
               "username, auth_type, key_path",
               "Line 1 is not in the order name, host, port, username (its third column is not a "
               "port); \"CSR1\" at \"1.1.1.1\" is not imported",
               "Line 2 is not in the order name, host, port, username (its third column is not a "
               "port); \"CSR2\" at \"1.1.1.2\" is not imported"}},
        // The session's kind is its own field, not its icon.
        {"moba_icon_and_type.mxtsessions",
         ImportFormat::MobaXterm,
         ImportFormat::MobaXterm,
         {"bastion|bastion.example|22|ops|password|-||MobaXterm",
          "db|db.example|2222|postgres|password|-||MobaXterm"},
         Lines{"2 non-SSH sessions skipped (RDP, SFTP, etc.)"}},
        // Names in their own script, in the code page their systems save by default.
        {"csv_shift_jis.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"\u672c\u756a\u30b5\u30fc\u30d0\u30fc|10.0.7.1|22|admin|password|-||CSV",
          "\u958b\u767a\u7528\u30a6\u30a7\u30d6\u30b5\u30fc\u30d0\u30fc|10.0.7.2|22|dev|password|-|"
          "|"
          "CSV",
          "\u30c7\u30fc\u30bf\u30d9\u30fc\u30b9\u306e\u4e3b\u7cfb\u7d71|10.0.7.3|2222|postgres|"
          "password|-||CSV"},
         Lines{"Line 2 is not UTF-8 text; the file was read as Shift_JIS, the encoding its text "
               "looks like"}},
        {"csv_gbk.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"\u751f\u4ea7\u73af\u5883\u7684\u670d\u52a1\u5668|10.0.8.1|22|root|password|-||CSV",
          "\u6d4b\u8bd5\u73af\u5883\u7684\u6570\u636e\u5e93|10.0.8.2|22|dba|password|-||CSV",
          "\u5f00\u53d1\u4eba\u5458\u7684\u673a\u5668|10.0.8.3|22|dev|password|-||CSV"},
         Lines{"Line 2 is not UTF-8 text; the file was read as GB18030, the encoding its text "
               "looks like"}},
        // Headers of names the reader does not know, and the known ones in other languages.
        {"csv_unknown_header.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {},
         Lines{"Line 1 names no column this import knows, so none of its 2 rows is imported; name "
               "the columns name, host, port, username, auth_type and key_path (a host column may "
               "also be named " +
               std::string(kHostColumnNames) + ")"}},
        {"csv_header_spanish.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|10.0.2.1|2222|admin|password|-||CSV"},
         Lines{"Line 1: the column \"contrase\u00f1a\" is not read: passwords are not imported",
               "The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        {"csv_header_russian.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"\u0448\u043b\u044e\u0437|10.0.3.1|2200|root|password|-||CSV"},
         Lines{"Line 1: the column \"\u041f\u0430\u0440\u043e\u043b\u044c\" is not read: "
               "passwords are not imported"}},
        {"csv_header_chinese.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"\u751f\u4ea7\u670d\u52a1\u5668|10.0.4.1|22|deploy|password|-||CSV"},
         Lines{"Line 1: the column \"\u5bc6\u7801\" is not read: passwords are not imported"}},
        {"csv_header_french.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"passerelle|10.0.5.1|22|admin|password|-||CSV"},
         Lines{"Line 1: the column \"Mot de passe\" is not read: passwords are not imported",
               "The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        {"csv_header_german.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"Drucker|10.0.6.1|22|service|password|-||CSV"},
         Lines{"Line 1: the column \"Passwort\" is not read: passwords are not imported",
               "The separator looks like \";\" rather than \",\"; the file was read with \";\""}},
        // Address columns of consoles and inventories: a public address before a private one,
        // the next address where a row has none, an interface's prefix length dropped.
        {"csv_aws_console.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web-1|203.0.113.10|22||password|-||CSV", "worker-1|172.31.7.21|22||password|-||CSV"},
         std::nullopt},
        {"csv_console_addresses.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"app-1|34.0.0.10|22||password|-||CSV"},
         std::nullopt},
        {"csv_azure_addresses.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"vm-api|20.0.0.4|22||password|-||CSV"},
         std::nullopt},
        {"csv_netbox_prefix.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"sw-core-1|10.0.1.59|22||password|-||CSV", "sw-core-2|2001:db8::60|22||password|-||CSV"},
         std::nullopt},
        {"csv_ansible_inventory.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"web|192.0.2.5|2202|deploy|password|-||CSV"},
         Lines{"Line 1: the column \"ansible_password\" is not read: passwords are not imported"}},
        // A name with a line break in its cell; characters that hide or turn text; hosts of
        // no letter or digit.
        {"csv_name_line_break.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"Rack B2 web|10.0.0.1|22||password|-||CSV", "db|10.0.0.2|22||password|-||CSV"},
         Lines{}},
        {"csv_hidden_characters.csv",
         ImportFormat::CSV,
         ImportFormat::CSV,
         {"ok|10.0.0.4|22|root|password|-||CSV"},
         Lines{"Line 2: the name holds a character that is not shown (U+202E); web\ufffdgnp.exe is "
               "not imported",
               "Line 3: the name holds a character that is not shown (U+200B); zero\ufffdwidth is "
               "not imported",
               "Line 4: the user name holds a character that is not shown (U+2066); fine is not "
               "imported",
               "Line 6: the host \"...\" is not a host name or an address; dots is not imported",
               "Line 7: the host \"_\" is not a host name or an address; underscore is not "
               "imported"}},
    };
    // A host:port cell whose port differs from the port column keeps the port from the host and
    // warns. A user:password@host cell keeps the user, drops the password and shows it only as an
    // ellipsis. A non-UTF-8 file is read in the encoding its text looks like, and the warning
    // names that encoding.
    for (const auto& c : cases) {
        const std::string bytes = fixture(c.file);
        // A missing or empty fixture stops here, rather than going on to compare empty output
        // against expectations.
        ASSERT_FALSE(bytes.empty()) << c.file;
        EXPECT_EQ(kd::detect_import_format(c.file, bytes), c.detected) << c.file;
        // Headers in several languages are matched, and a password column in any of them is named
        // as not read. Rows without a header whose third column is not a port are refused whole
        // and named only by name and host, so no password becomes a user name.
        auto out = kd::read_sessions(c.read_as, bytes);
        EXPECT_EQ(briefs(out), c.want) << c.file;
        // Warnings are compared only where the case gives them, for fixtures whose exact warnings
        // do not matter, such as the random bytes.
        if (c.warnings) {
            EXPECT_EQ(out.warnings, *c.warnings) << c.file;
        }
    }
}

// No warning shows what stands in a password column, named or not.
TEST(ImportFixtures, PasswordsAreNeverShown) {
    // For each fixture, the listed strings are the values held in its password cells: named
    // password columns, headerless rows, and user:password@host cells.
    const std::pair<std::string, std::vector<std::string>> files[] = {
        {"csv_ip_username_password.csv", {"Gabe2024!", "hunter2"}},
        {"csv_comment_header_password.csv", {"Winter#2023"}},
        {"csv_password_in_port_column.csv", {"MySecurePass123!"}},
        {"csv_headerless_password.csv", {"Sm4rtVM-pass", "Winter#2024"}},
        {"csv_user_password_host.csv", {"Secr3tPw", "Hunter2"}},
        {"csv_password_first_line.csv", {"Cisco123!", "Cisco456!"}},
        {"csv_header_spanish.csv", {"Secreto1!"}},
        {"csv_header_russian.csv", {"\u041f\u0430\u0440\u043e\u043b\u044c123"}},
        {"csv_header_chinese.csv", {"Mima2024"}},
        {"csv_header_french.csv", {"MotSecret9"}},
        {"csv_header_german.csv", {"Geheim42!"}},
        {"csv_ansible_inventory.csv", {"AnsPw-77"}},
    };
    // Each file goes through read_sessions as CSV, the way a preview reads it.
    for (const auto& [file, secrets] : files) {
        auto out = kd::read_sessions(ImportFormat::CSV, fixture(file));
        // Every warning is searched for every secret, so neither a quoted cell nor a named value
        // may carry one into a message.
        for (const auto& w : out.warnings)
            for (const auto& secret : secrets) EXPECT_EQ(w.find(secret), std::string::npos) << w;
        // brief joins every candidate field, so a password placed in the name, user, host, key or
        // folder would be found.
        for (const auto& c : out.candidates)
            for (const auto& secret : secrets) EXPECT_EQ(brief(c).find(secret), std::string::npos);
    }
}

}  // namespace
