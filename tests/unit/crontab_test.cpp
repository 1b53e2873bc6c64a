// Crontab lines into entries, and the schedule descriptions the back end gives
// them.
#include "remote/crontab.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "remote/cron_describe.hpp"
#include "support/in_process_app.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_run_here.hpp"

namespace {

namespace r = kd::remote;

// An entry in one line: kind|schedule|command|description.
std::string brief(const r::CronEntry& e) {
    // Comment entries collapse to "verbatim" only when schedule, command and description are all
    // empty, so a comment that kept parsed fields shows as "?" and fails. Other entries read "job"
    // or "disabled" by their enabled flag, followed by the three parsed fields.
    if (e.is_comment)
        return e.schedule.empty() && e.command.empty() && e.description.empty() ? "verbatim" : "?";
    std::string kind = e.enabled ? "job" : "disabled";
    return kind + "|" + e.schedule + "|" + e.command + "|" + e.description;
}

// Schedule fields come back joined by single spaces, and the command is trimmed at both ends with
// its inner gaps kept ("cmd   with   gaps"). Any run of leading "#", with or without a space,
// gives a disabled job when the rest parses, yet "# m h  dom mon dow   command" stays verbatim
// while "# 1 2 3 4 5 six" does not. Five fields with no command stay verbatim, but "@reboot" alone
// is a job with an empty command. Six tokens are enough even for "PATH=/usr/bin a b c d e".
TEST(CrontabParser, Lines) {
    struct Case {
        std::string line;
        std::string entry;
    };
    const Case cases[] = {
        {"0 5 * * * /usr/local/bin/backup.sh",
         "job|0 5 * * *|/usr/local/bin/backup.sh|Every day at 5:00 AM"},
        {"   */15 * * * *   run.sh --quiet  ", "job|*/15 * * * *|run.sh --quiet|Every 15 minutes"},
        {"0  5 \t* * *   cmd arg", "job|0 5 * * *|cmd arg|Every day at 5:00 AM"},
        {"0 5 * * * cmd   with   gaps", "job|0 5 * * *|cmd   with   gaps|Every day at 5:00 AM"},
        {"#0 5 * * * cmd", "disabled|0 5 * * *|cmd|Every day at 5:00 AM"},
        {"# 0 5 * * * cmd", "disabled|0 5 * * *|cmd|Every day at 5:00 AM"},
        {"### 0 5 * * * cmd", "disabled|0 5 * * *|cmd|Every day at 5:00 AM"},
        {"# m h  dom mon dow   command", "verbatim"},
        {"# Edit this file to introduce tasks", "verbatim"},
        {"# 1 2 3 4 5 six", "disabled|1 2 3 4 5|six|1 2 3 4 5"},
        {"# @daily /opt/clean.sh", "disabled|@daily|/opt/clean.sh|Once a day at midnight"},
        {"# @ note", "disabled|@|note|@"},
        {"@reboot", "job|@reboot||At reboot"},
        {"@every5m job", "job|@every5m|job|@every5m"},
        {"  @hourly   /bin/tick  now ", "job|@hourly|/bin/tick  now|Once an hour"},
        {"MAILTO=admin", "verbatim"},
        {"SHELL=/bin/bash", "verbatim"},
        {"0 5 * * *", "verbatim"},
        {"#", "verbatim"},
        {"#   ", "verbatim"},
        {"", "verbatim"},
        {"PATH=/usr/bin a b c d e", "job|PATH=/usr/bin a b c d|e|PATH=/usr/bin a b c d"},
    };
    // For every case, raw_line must equal the input byte for byte, untrimmed. Every comment entry
    // must come back not enabled.
    for (const auto& c : cases) {
        auto e = r::parse_crontab_line(c.line);
        EXPECT_EQ(brief(e), c.entry) << "[" << c.line << "]";
        EXPECT_EQ(e.raw_line, c.line);
        if (e.is_comment) {
            EXPECT_FALSE(e.enabled);
        }
    }
}

// LF and CRLF text must give the same four entries with no trailing "\r" in raw_line. Blank and
// white-space-only lines are dropped and give no entry.
TEST(CrontabParser, Text) {
    const std::string lf = "# daily\n\n0 1 * * * a\n  \n@weekly b\nX=1";
    std::string crlf;
    // Builds the CRLF copy by replacing each '\n' with "\r\n".
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The third text ends in a line break, which must not add an empty fifth entry.
    for (const auto& text : {lf, crlf, crlf + "\r\n"}) {
        auto entries = r::parse_crontab(text);
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].raw_line, "# daily");
        EXPECT_EQ(entries[1].raw_line, "0 1 * * * a");
        EXPECT_EQ(entries[2].schedule, "@weekly");
        EXPECT_EQ(entries[3].raw_line, "X=1");
    }
    // Text made only of empty or white-space lines yields no entries, the same as empty text.
    EXPECT_TRUE(r::parse_crontab("\n \n\t\n").empty());
    EXPECT_TRUE(r::parse_crontab("").empty());
}

TEST(CronDescribe, Schedules) {
    struct Case {
        const char* fields[5];
        const char* text;
    };
    const Case cases[] = {
        {{"*", "*", "*", "*", "*"}, "Every minute"},
        {{"*/5", "*", "*", "*", "*"}, "Every 5 minutes"},
        {{"*/05", "*", "*", "*", "*"}, "Every 5 minutes"},
        {{"*/0", "*", "*", "*", "*"}, "*/0 * * * *"},
        {{"0", "*", "*", "*", "*"}, "Every hour"},
        {{"30", "*", "*", "*", "*"}, "Every hour at :30"},
        {{"5", "*", "*", "*", "*"}, "Every hour at :5"},
        {{"0,30", "*", "*", "*", "*"}, "Every hour at :0,30"},
        {{"0", "*/2", "*", "*", "*"}, "Every 2 hours"},
        {{"15", "*/2", "*", "*", "*"}, "15 */2 * * *"},
        {{"0", "9-17", "*", "*", "1-5"}, "Hourly 9 AM \u2013 5 PM, Mon\u2013Fri"},
        {{"0", "9-17", "*", "*", "*"}, "0 9-17 * * *"},
        {{"0", "0", "*", "*", "*"}, "Every day at midnight"},
        {{"00", "00", "*", "*", "*"}, "Every day at midnight"},
        {{"30", "6", "*", "*", "*"}, "Every day at 6:30 AM"},
        {{"0", "12", "*", "*", "*"}, "Every day at 12:00 PM"},
        {{"0", "22", "*", "*", "1-5"}, "Every Mon\u2013Fri at 10:00 PM"},
        {{"0", "8", "*", "*", "1,3,5"}, "Every Mon, Wed, Fri at 8:00 AM"},
        {{"0", "7", "*", "*", "7"}, "Every Sun at 7:00 AM"},
        {{"0", "0", "*", "*", "0"}, "Every Sun at 12:00 AM"},
        {{"0", "0", "1", "*", "*"}, "First of every month at midnight"},
        {{"30", "4", "1", "*", "*"}, "First of every month at 4:30 AM"},
        {{"0", "3", "15", "*", "*"}, "Day 15 of every month at 3:00 AM"},
        {{"0", "3", "1,15", "*", "*"}, "Day 1,15 of every month at 3:00 AM"},
        {{"0", "9", "25", "12", "*"}, "Every Dec 25 at 9:00 AM"},
        {{"0", "0", "1", "1", "*"}, "Every Jan 1 at 12:00 AM"},
        {{"0", "9", "1", "1-6", "*"}, "Every 1-6 1 at 9:00 AM"},
        {{"0", "9", "1", "01", "*"}, "Every 01 1 at 9:00 AM"},
        {{"0", "9", "*", "6", "*"}, "0 9 * 6 *"},
        {{"0", "9", "1", "*", "1"}, "0 9 1 * 1"},
        {{"*/10", "9-17", "*", "*", "1-5"}, "*/10 9-17 * * 1-5"},
        {{"0", "25", "*", "*", "*"}, "Every day at 13:00 PM"},
        {{"+5", "+1", "*", "*", "*"}, "Every day at 1:05 AM"},
        {{"-5", "*", "*", "*", "*"}, "Every hour at :-5"},
        {{"-5", "1", "*", "*", "*"}, "-5 1 * * *"},
    };
    // The failure message prints the five fields so the failing case can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(
            r::describe_schedule(c.fields[0], c.fields[1], c.fields[2], c.fields[3], c.fields[4]),
            c.text)
            << c.fields[0] << " " << c.fields[1] << " " << c.fields[2] << " " << c.fields[3] << " "
            << c.fields[4];
    }
}

// A single day range is named with a dash between its ends, and a list of single days has each day
// named. With "1-3,5" only the range start is named. Two ranges fall back to the raw parts
// separated by ", ". Steps, upper-case names and lone numbers such as "01" or "9" are copied
// unchanged.
TEST(CronDescribe, DayListsTimesAndShortcuts) {
    const std::pair<const char*, const char*> days[] = {
        {"1-5", "Mon\u2013Fri"},
        {"6-7", "Sat\u2013Sun"},
        {"0,6", "Sun, Sat"},
        {"1-3,5", "Mon\u20133,5"},
        {"1-2,4-5", "1-2, 4-5"},
        {"MON-FRI", "MON\u2013FRI"},
        {"*/2", "*/2"},
        {"01", "01"},
        {"9", "9"},
    };
    for (auto [field, text] : days) EXPECT_EQ(r::describe_field_list(field), text) << field;

    // Minutes are padded only below 10 (5 becomes "05", 123 stays "123"). Hour 0 reads 12 AM and
    // 12 reads PM. Above 12 the hour is reduced by 12 without a range check, so 25:75 gives "13:75
    // PM".
    const std::tuple<unsigned, unsigned, const char*> times[] = {
        {0, 0, "12:00 AM"}, {9, 5, "9:05 AM"},    {12, 30, "12:30 PM"},
        {17, 0, "5:00 PM"}, {25, 75, "13:75 PM"}, {11, 123, "11:123 AM"},
    };
    for (auto [h, m, text] : times) EXPECT_EQ(r::format_time_12h(h, m), text) << h << ":" << m;
    // Follows the same hour rule as the times above: 0 gives 12 AM, and 30 gives 30 - 12 = 18 PM.
    const std::pair<unsigned, const char*> hours[] = {{0, "12 AM"},  {1, "1 AM"},  {11, "11 AM"},
                                                      {12, "12 PM"}, {13, "1 PM"}, {30, "18 PM"}};
    for (auto [h, text] : hours) EXPECT_EQ(r::format_hour_12h(h), text) << h;

    // Shortcuts match case-sensitively, so "@Daily" and a bare "@" are returned as given.
    const std::pair<const char*, const char*> words[] = {
        {"@reboot", "At reboot"},
        {"@yearly", "Once a year (Jan 1, midnight)"},
        {"@annually", "Once a year (Jan 1, midnight)"},
        {"@monthly", "Once a month (1st, midnight)"},
        {"@weekly", "Once a week (Sunday, midnight)"},
        {"@daily", "Once a day at midnight"},
        {"@midnight", "Once a day at midnight"},
        {"@hourly", "Once an hour"},
        {"@Daily", "@Daily"},
        {"@", "@"},
    };
    for (auto [word, text] : words) EXPECT_EQ(r::describe_shortcut(word), text) << word;
}

// The save's script under sh, with a stand-in crontab tool that keeps the
// crontab in a file and the programs the script uses linked into its own PATH
// folder (so a test takes one away).
struct CrontabSaveHere : ::testing::Test {
    // t is the fixture's temporary folder. bin becomes the only PATH folder, tab holds the crontab
    // text, and tmp is the default TMPDIR where the save stages its files.
    kdtest::TempDir t;
    std::filesystem::path bin = t / "bin", tab = t / "tab", tmp = t / "tmp";

    // The crontab script written here answers "-l" by printing tab, or by failing with a
    // no-crontab message when tab is absent. Any other first argument copies that file into tab.
    // Only sh, cat, rm, mkdir and wc are linked, so hash tools and mktemp are absent until a test
    // links them.
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(bin);
        fs::create_directories(tmp);
        std::ofstream(bin / "crontab")
            << "#!/bin/sh\n"
               "case $1 in -l) cat '"
            << tab.string()
            << "' 2>/dev/null && exit 0; echo \"crontab: no crontab for u\" >&2; "
               "exit 1;;\n"
               "*) cat \"$1\" > '"
            << tab.string() << "';; esac\n";
        // Mode 0755 lets the script run when looked up through PATH.
        fs::permissions(bin / "crontab", fs::perms(0755));
        for (std::string tool : {"sh", "cat", "rm", "mkdir", "wc"}) link(tool);
    }
    // Resolves the tool through the outer shell's PATH and strips the newline. create_symlink
    // fails on an existing path, so each tool can be linked only once per test.
    void link(const std::string& tool) {
        std::filesystem::create_symlink(
            kdtest::run_capture("command -v " + tool + " | tr -d '\\n'"), bin / tool);
    }
    // The crontab now: its text, or "<none>".
    std::string now() {
        return std::filesystem::exists(tab) ? kdtest::read_text(tab) : std::string("<none>");
    }
    void set_now(const std::string& text) {
        if (text == "<none>")
            std::filesystem::remove(tab);
        else
            std::ofstream(tab, std::ios::binary) << text;
    }
    // The status of a save of `sent` over the crontab `loaded` (unchecked without
    // it), where the script reads `received` on its standard input (as the runner
    // sends it: a lead of empty lines, the marker line, the text). The staged
    // folder is gone afterwards, whatever the outcome.
    int save(const std::optional<std::string>& loaded, const std::string& sent,
             std::optional<std::string> received = std::nullopt,
             const std::filesystem::path& tmpdir = {}, const std::string& login_shell = "/bin/sh") {
        // By default the input is two empty lines, the marker line, then the sent text. A given
        // `received` replaces all of it to mimic lost or altered input.
        const std::string in =
            received ? *received : "\n\n" + kd::remote::input_marker_line("w") + sent;
        const std::filesystem::path staging = tmpdir.empty() ? tmp : tmpdir;
        // The saved script runs under `login_shell` with PATH limited to bin and TMPDIR set to the
        // staging folder, so only linked tools are found.
        auto outcome = kdtest::run_here(
            login_shell,
            kd::remote::tool_command_line(r::crontab_save_script(sent, loaded), "w", true), in,
            "PATH='" + bin.string() + "' TMPDIR='" + staging.string() + "'");
        // Reads the run's result for tag "w". If no result can be read, the method returns -1, a
        // value no ToolStatus case uses.
        auto run = kd::remote::read_tool_run(outcome, "w");
        // The emptiness check is skipped when the staging folder does not exist, as in the "no
        // such folder" case.
        if (std::filesystem::exists(staging)) {
            EXPECT_TRUE(std::filesystem::is_empty(staging)) << "staged files left behind";
        }
        return run ? static_cast<int>(run->status) : -1;
    }
};

// On a PATH with a SHA-256 tool, with only `cksum` (whose sums ours must match)
// and with neither: a crontab still as loaded is replaced, a changed one is
// kept, and without a way to compare nothing is installed.
TEST_F(CrontabSaveHere, InstallsOnlyOverTheCrontabAsLoaded) {
    using kd::remote::ToolStatus;
    const int changed = static_cast<int>(ToolStatus::Changed);
    const std::string a = "0 1 * * * a\n", b = "0 2 * * * b\n# \xc3\xa9 \"q\" $x `y` '!\n";
    set_now(a);
    // With a loaded text to compare but no hash tool linked yet, the save reports CannotCheck and
    // tab keeps `a`.
    EXPECT_EQ(save(a, b), static_cast<int>(ToolStatus::CannotCheck));
    EXPECT_EQ(now(), a);
    // Without mktemp the folder is made by mkdir.
    EXPECT_EQ(save(std::nullopt, b), 0);
    EXPECT_EQ(now(), b);
    // Links accumulate, so the sha256sum pass still has cksum and mktemp. Only the cksum pass runs
    // with a single hash tool.
    for (std::string hash : {"cksum", "sha256sum"}) {
        SCOPED_TRACE(hash);
        link(hash);
        if (hash == "cksum") link("mktemp");
        set_now(a);
        EXPECT_EQ(save(a, b), 0);
        EXPECT_EQ(now(), b);
        EXPECT_EQ(save(b, ""), 0);  // an empty crontab is installed too
        EXPECT_EQ(now(), "");
        set_now("<none>");
        // A loaded empty text stands for no crontab at all, and matches when "crontab -l" fails.
        EXPECT_EQ(save("", a), 0);  // no crontab at all, as loaded
        EXPECT_EQ(now(), a);
        set_now(b);
        // The crontab was changed after loading (b, not the loaded a), so nothing is installed and
        // b stays.
        EXPECT_EQ(save(a, a), changed);
        EXPECT_EQ(now(), b);
        set_now("<none>");
        // The crontab vanished after loading, so Changed is reported and no crontab is created.
        EXPECT_EQ(save(a, b), changed);
        EXPECT_EQ(now(), "<none>");
    }
    // Under every login shell CI installs.
    for (std::string shell : {"/bin/bash", "/bin/dash", "/bin/zsh", "/bin/tcsh", "/usr/bin/fish"}) {
        SCOPED_TRACE(shell);
        set_now(a);
        EXPECT_EQ(save(a, b, std::nullopt, {}, shell), 0);
        EXPECT_EQ(now(), b);
    }
    // posix_cksum must print exactly what the system cksum prints for empty, short, non-ASCII and
    // 70000-byte input, since the script compares with cksum when no SHA-256 tool is found.
    for (const std::string& text : {std::string(), a, b, std::string(70000, 'x')}) {
        kdtest::write_text(t / "in", text);
        EXPECT_EQ(r::posix_cksum(text),
                  kdtest::run_capture("cksum < '" + (t / "in").string() + "' | tr -d '\\n'"));
    }
}

// What the script received is installed only when it is what was sent: a
// startup file that read the marker line or part of the text, a folder that
// cannot be made, a disk that fills while staging leave the old crontab byte
// for byte, and the staged folder is removed on every path.
TEST_F(CrontabSaveHere, InstallsOnlyTheTextSent) {
    using kd::remote::ToolStatus;
    const std::string old = "MAILTO=ops@example.org\n0 1 * * * one\n0 2 * * * two\n";
    const std::string next = "MAILTO=ops@example.org\n0 3 * * * three\n";
    const std::string marker = kd::remote::input_marker_line("w");
    const int lost = static_cast<int>(ToolStatus::InputLost),
              differs = static_cast<int>(ToolStatus::InputChanged),
              not_staged = static_cast<int>(ToolStatus::NotStaged);
    // mktemp is present for every case here, so staging uses it.
    link("mktemp");
    struct Case {
        const char* name;
        std::string received;
        int status;
    };
    // Text that arrives without its marker, or nothing at all, is InputLost. Text after the marker
    // that differs in any way, whether shorter, longer or starting at a later line, is
    // InputChanged.
    const Case cases[] = {
        {"the marker line read by the login shell", next, lost},
        {"nothing left to read", "", lost},
        {"the first line read after the marker", marker + "0 3 * * * three\n", differs},
        {"cut short", marker + next.substr(0, next.size() - 1), differs},
        {"more than was sent", marker + next + "* * * * * more\n", differs},
    };
    // "none" runs first with no hash tool linked, showing the input check does not depend on one.
    for (std::string hash : {"none", "cksum", "sha256sum"}) {
        SCOPED_TRACE(hash);
        if (hash != "none") link(hash);
        for (const auto& c : cases) {
            set_now(old);
            // With no loaded text the crontab comparison is skipped, so only the input check
            // decides.
            EXPECT_EQ(save(std::nullopt, next, c.received), c.status) << c.name;
            EXPECT_EQ(now(), old) << c.name;
        }
    }
    set_now(old);
    // A TMPDIR that does not exist leaves nothing staged and reports NotStaged. The fixture's
    // emptiness check is skipped there.
    EXPECT_EQ(save(std::nullopt, next, std::nullopt, t / "no such folder"), not_staged);
    EXPECT_EQ(now(), old);

    kdtest::TempDir mount_point;
    auto small = kdtest::ScopedMount::tmpfs(mount_point.path(), "8k");
    KD_REQUIRE_MOUNT(small);
    // The big text is over 70000 bytes, which cannot fit on the 8k mount, so staging fails. The
    // short save that follows on the same mount must still install, and the fixture checks nothing
    // is left behind.
    const std::string big = "# " + std::string(70000, 'x') + "\n" + next;
    EXPECT_EQ(save(std::nullopt, big, std::nullopt, mount_point.path()), not_staged);
    EXPECT_EQ(now(), old);
    EXPECT_EQ(save(std::nullopt, next, std::nullopt, mount_point.path()), 0);
    EXPECT_EQ(now(), next);
}

}  // namespace
