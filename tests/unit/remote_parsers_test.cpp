// Readers of the process list and of the monitor script's sections.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "remote/monitor.hpp"
#include "remote/process.hpp"

namespace {

using namespace std::string_literals;
namespace r = kd::remote;

// Each case reduces a row to "pid user command", so one comparison checks both whether the line
// gives a row and its main fields. The header, a pid with a minus sign, a pid above 4294967295, a
// percentage that is not a number, a fractional size or a missing command each give no row. A
// leading plus sign is accepted. Runs of blanks, tabs, a trailing carriage return and the two-byte
// sequence after "kd" all act as separators, and spacing inside the command collapses to single
// blanks.
TEST(ProcessList, LinesThatGiveRows) {
    struct Case {
        std::string line;
        std::string pid_user_command;  // "" when the line gives no row
    };
    const Case cases[] = {
        {"USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND", ""},
        {"root 1 0.0 0.1 167000 11000 ? Ss 08:00 0:01 /sbin/init", "1 root /sbin/init"},
        {"  kd   42  1.5  2.0  100 200 pts/0 S+ 10:00 0:00   vim    a.txt   b  ",
         "42 kd vim a.txt b"},
        {"kd 42 1.5 2.0 100 200 pts/0 S+ 10:00 0:00 vim\r", "42 kd vim"},
        {"kd\t42\t1.5\t2.0\t100\t200\t?\tS\tJan01\t0:00\tcmd", "42 kd cmd"},
        {"kd +42 1.5 2.0 +100 200 ? S 10:00 0:00 cmd", "42 kd cmd"},
        {"kd -42 1.5 2.0 100 200 ? S 10:00 0:00 cmd", ""},
        {"kd 4294967296 1.5 2.0 100 200 ? S 10:00 0:00 cmd", ""},
        {"kd 4294967295 1e1 2.0 100 200 ? S 10:00 0:00 cmd", "4294967295 kd cmd"},
        {"kd 42 x 2.0 100 200 ? S 10:00 0:00 cmd", ""},
        {"kd 42 1.5 2.0 1.0 200 ? S 10:00 0:00 cmd", ""},
        {"kd 42 1.5 2.0 100 200 ? S 10:00 0:00", ""},
        {"kd\xC2\xA0"
         "42 1.5 2.0 100 200 ? S 10:00 0:00 cmd",
         "42 kd cmd"},
    };
    for (const auto& c : cases) {
        auto p = r::parse_process_line(c.line);
        // An empty string stands for "no row", matching the cases' "" marker.
        std::string got = p ? std::to_string(p->pid) + " " + p->user + " " + p->command : "";
        EXPECT_EQ(got, c.pid_user_command) << c.line;
    }
    // The remaining fields are checked on one full row, and the command "nginx: worker" keeps its
    // colon and inner word.
    auto p = r::parse_process_line("www 7 12.5 0.3 5000 6000 ? Sl 09:15 1:02 nginx: worker");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cpu_percent, 12.5f);
    EXPECT_EQ(p->mem_percent, 0.3f);
    EXPECT_EQ(p->vsz_kb, 5000u);
    EXPECT_EQ(p->rss_kb, 6000u);
    EXPECT_EQ(p->stat + "|" + p->started + "|" + p->time, "Sl|09:15|1:02");
    // The percentage columns take "inf" and "NaN" as floats instead of rejecting the line.
    auto inf = r::parse_process_line("kd 1 inf NaN 1 1 ? S 1 1 c");
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(inf->cpu_percent));
    EXPECT_TRUE(std::isnan(inf->mem_percent));
}

// Each ps's own table, read by its header's names, busiest first (ties in the table's order);
// what a table does not have is 0 or empty.
TEST(ProcessList, TablesOfEveryPsBusiestFirst) {
    struct Case {
        const char* name;
        std::string text;
        std::string rows;  // "pid user cpu vsz stat started time command;" per row, or the error
    };
    // A table without a column leaves it 0 or empty, so BusyBox rows print "0 0" and then four
    // blanks: one before each of the empty stat, started and time, and one before the command.
    // Rows are sorted by cpu, and equal values keep table order: procps gives 9.0, then pid 1,
    // then pid 3. The "12m" size fails to read, so that line is dropped and only pid 2 remains.
    const Case cases[] = {
        {"procps",
         "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\r\n"
         "a 1 1.0 0 10 1 ? S 08:00 0:01 first\r\n"
         "b 2 9.0 0 20 1 ? R 09:00 0:02 second  word\r\n"
         "c 3 1.0 0 30 1 ? S 10:00 0:03 third",
         "2 b 9 20 R 09:00 0:02 second word;1 a 1 10 S 08:00 0:01 first;"
         "3 c 1 30 S 10:00 0:03 third;"},
        {"BusyBox",
         "PID   USER     COMMAND\n"
         "    1 root     /sbin/init splash\n"
         "  412 kd       sleep 4000\n",
         "1 root 0 0    /sbin/init splash;412 kd 0 0    sleep 4000;"},
        {"BusyBox with time", "PID   USER     TIME  COMMAND\n    7 kd        0:01 [kworker/0:1]\n",
         "7 kd 0 0   0:01 [kworker/0:1];"},
        {"BSD",
         "USER   PID  %CPU %MEM      VSZ    RSS   TT  STAT STARTED      TIME COMMAND\n"
         "kd     501   0.5  0.1  4000000   1200   ??  Ss   10:23AM   0:00.01 /usr/sbin/cron\n",
         "501 kd 0.5 4000000 Ss 10:23AM 0:00.01 /usr/sbin/cron;"},
        {"no header: the layout of ps aux", "kd 42 1.5 2.0 100 200 pts/0 S+ 10:00 0:00 vim\n",
         "42 kd 1.5 100 S+ 10:00 0:00 vim;"},
        {"a number that does not read skips its line",
         "PID USER VSZ COMMAND\n1 a 12m big\n2 b 300 small\n", "2 b 0 300    small;"},
        {"only the header", "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n",
         "Process list returned no usable entries"},
        {"nothing", "", "Process list returned no usable entries"},
        {"an error text", "ps: unrecognized option '--sort=-%cpu'\n",
         "Process list returned no usable entries"},
    };
    for (const auto& c : cases) {
        auto rows = r::parse_process_list(c.text);
        std::string got;
        if (!rows) got = rows.error();
        // On an error the loop runs over an empty vector, so got holds only the error text.
        for (const auto& p : rows ? *rows : std::vector<r::ProcessInfo>{}) {
            // The default stream format prints 9.0f as "9" and 0.5f as "0.5", which is what the
            // expected strings use.
            std::ostringstream cpu;
            cpu << p.cpu_percent;
            got += std::to_string(p.pid) + " " + p.user + " " + cpu.str() + " " +
                   std::to_string(p.vsz_kb) + " " + p.stat + " " + p.started + " " + p.time + " " +
                   p.command + ";";
        }
        EXPECT_EQ(got, c.rows) << c.name;
    }
}

// Days, "H:MM" and "N min" add up, so "1 day, 10 min" gives 86400 + 600 = 87000. Lines with or
// without a user count read alike. "3 mins" and text with no "up" give 0.
TEST(Monitor, Uptime) {
    struct Case {
        std::string line;
        std::uint64_t seconds;
    };
    const Case cases[] = {
        {" 10:00:00 up 5 days,  3:24,  2 users,  load average: 0.00, 0.01, 0.05",
         5 * 86400 + 3 * 3600 + 24 * 60},
        {" 10:00:00 up 12 min,  1 user,  load average: 0.00, 0.01, 0.05", 720},
        {" 10:00:00 up 1 day, 10 min,  3 users,  load average: 0.1, 0.2, 0.3", 86400 + 600},
        {" 10:00:00 up 3 mins,  1 user", 0},
        {" 10:00:00 up  2:05,  0 users,  load average: 1.00, 1.00, 1.00", 2 * 3600 + 5 * 60},
        // BusyBox: no user count.
        {" 10:00:00 up 1 day,  2:03,  load average: 0.10, 0.20, 0.30", 86400 + 2 * 3600 + 3 * 60},
        {" 10:00:00 up 7 min,  load average: 0.10, 0.20, 0.30", 7 * 60},
        {"", 0},
        {"no uptime here", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(r::parse_uptime_seconds(c.line), c.seconds) << c.line;
}

// After "load average:" the comma-separated words that read as numbers are kept and the first
// three are used, so "x" is skipped and 4 is ignored. Fewer than three, or the "load averages:"
// form with spaces, gives all zeros.
TEST(Monitor, LoadAverage) {
    using L = std::array<float, 3>;
    EXPECT_EQ(r::parse_load_average(" up 1 min,  load average: 0.00, 0.01, 0.05\n"),
              (L{0.0f, 0.01f, 0.05f}));
    EXPECT_EQ(r::parse_load_average("load average: 1.5, x, 2.5, 3.5, 4"), (L{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(r::parse_load_average("load average: 1.5, 2.5"), (L{0, 0, 0}));
    EXPECT_EQ(r::parse_load_average("load averages: 1 2 3"), (L{0, 0, 0}));
}

// The busy share is the change in total minus the change in the fourth and fifth numbers, over the
// change in total. Here the deltas 50,0,50,50,50 give a total of 200, an idle of 100 and 50%. Only
// the fourth number counts as idle when there is no fifth, as in the last case: total 20, idle 10.
TEST(Monitor, CpuShare) {
    const std::string a = "cpu  100 0 100 700 100 0 0 0 0 0\n";
    EXPECT_FLOAT_EQ(r::parse_cpu_percent(a, "cpu  150 0 150 750 150 0 0 0 0 0"), 50.0f);
    EXPECT_EQ(r::parse_cpu_percent(a, a), 0.0f);                      // no progress
    EXPECT_EQ(r::parse_cpu_percent("cpu 1 2 3", "cpu 4 5 6"), 0.0f);  // fewer than four numbers
    EXPECT_EQ(r::parse_cpu_percent("", ""), 0.0f);
    // Idle going backwards: the busy share is capped at 100.
    EXPECT_EQ(r::parse_cpu_percent("cpu 0 0 0 100 0", "cpu 100 0 0 50 0"), 100.0f);
    // Words that are no numbers are dropped.
    EXPECT_FLOAT_EQ(r::parse_cpu_percent("cpu 0 x 0 0 100", "cpu 10 x 0 0 110"), 50.0f);
}

// Total and used come from the first two numbers of the "Mem:" row, and the percentage is used
// over total.
TEST(Monitor, MemoryAndDisks) {
    r::SystemMetrics m;
    r::parse_memory(
        "               total        used        free      shared  buff/cache   available\n"
        "Mem:            7953        2512        1209         123        4231        5099\n"
        "Swap:           2047           0        2047\n",
        m);
    EXPECT_EQ(m.memory_total_mb, 7953u);
    EXPECT_EQ(m.memory_used_mb, 2512u);
    EXPECT_FLOAT_EQ(m.memory_percent, 2512.0f / 7953.0f * 100.0f);
    // Text without a "Mem:" row resets the fields to zero instead of keeping the previous values.
    r::parse_memory("N/A", m);
    EXPECT_EQ(m.memory_total_mb + m.memory_used_mb, 0u);
    EXPECT_EQ(m.memory_percent, 0.0f);

    // Sizes are in 1K blocks, so 1048576 is 1 GB. Every '%' is stripped before the percentage is
    // read, and the mount point is the sixth word only ("/run/user"). A size that is not a number
    // or a line with fewer than six words is skipped.
    auto disks = r::parse_disks(
        "/dev/sda1 1048576 524288 524288 50% /\r\n"
        "tmpfs 2097152 0 2097152 0%%% /run/user 1000\n"
        "weird abc 1 1 1% /x\n"
        "short 1 2 3 4%\n");
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].filesystem, "/dev/sda1");
    EXPECT_EQ(disks[0].mount_point, "/");
    EXPECT_EQ(disks[0].total_gb, 1.0f);
    EXPECT_EQ(disks[0].used_gb, 0.5f);
    EXPECT_EQ(disks[0].used_percent, 50.0f);
    EXPECT_EQ(disks[1].mount_point, "/run/user");
    EXPECT_EQ(disks[1].used_percent, 0.0f);
}

TEST(Monitor, WholeOutput) {
    // The exact length pins the script, so any edit to it must update this number.
    EXPECT_EQ(r::MONITOR_SCRIPT.size(), 417u);
    // The marker holds NUL bytes, so its length must be given. Built from the literal alone, it
    // would end at the first NUL.
    const std::string mark("\0---SECTION---\0", 15);
    // The eight sections, in order: two CPU samples, memory, disks, the uptime line (which yields
    // both uptime and load), hostname, kernel and process count.
    std::string text = "cpu 0 0 0 100 0\n" + mark + "cpu 50 0 0 150 0\n" + mark +
                       "Mem: 100 25 75\n" + mark + "/dev/root 2097152 1048576 1048576 50% /\n" +
                       mark + " 10:00:00 up 2 min,  1 user,  load average: 1.00, 2.00, 3.00\n" +
                       mark + "  my host \n" + mark + "6.1.0-18-amd64\n" + mark + "  123\n";
    auto m = r::parse_monitor_output(text);
    ASSERT_TRUE(m) << m.error();
    // The deltas 50,0,0,50,0 give a total of 100 and an idle of 50, so 50%. Memory is 25 of 100.
    EXPECT_EQ(m->cpu_percent, 50.0f);
    EXPECT_EQ(m->memory_percent, 25.0f);
    EXPECT_EQ(m->disk_partitions.size(), 1u);
    EXPECT_EQ(m->load_average[2], 3.0f);
    EXPECT_EQ(m->uptime_seconds, 120u);
    // Hostname and process count are trimmed of surrounding blanks.
    EXPECT_EQ(m->hostname, "my host");
    EXPECT_EQ(m->kernel, "6.1.0-18-amd64");
    EXPECT_EQ(m->process_count, 123u);

    // A tool that printed the marker itself, or a cut-off output.
    EXPECT_EQ(r::parse_monitor_output(text + mark).error(),
              "Unexpected output format: got 9 sections, expected 8");
    EXPECT_EQ(r::parse_monitor_output(text.substr(0, text.find("Mem:"))).error(),
              "Unexpected output format: got 3 sections, expected 8");
    EXPECT_EQ(r::parse_monitor_output("").error(),
              "Unexpected output format: got 1 sections, expected 8");
}

}  // namespace
