// Import preview of a file of each format just under the 50 MB cap (and a CSV of millions of
// short rows), side by side with the floor (reading the same file into memory), and
// import_execute of generated candidates into an unlocked store. Each measurement runs in its
// own child process so its peak memory (ru_maxrss) is its own.
//   build-*/bench/import_preview [--execute N ...]   (default: 2500 5000 10000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatch.hpp"
#include "import/detect.hpp"
#include "import/import.hpp"
#include "import/records.hpp"
#include "session_store/session_store.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kCap = kd::MAX_IMPORT_FILE_SIZE;

struct Figures {
    double seconds = 0;
    double cpu = 0;  // user + system time of the child: less swayed by a busy machine
    long peak_kb = 0;
    std::size_t count = 0;  // candidates found, or sessions imported
};

// Runs `work` in a child; it answers (seconds, count) through a pipe.
Figures measure(const std::function<std::pair<double, std::size_t>()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto [s, n] = work();
        double out[2] = {s, static_cast<double>(n)};
        if (::write(fds[1], out, sizeof out) != sizeof out) _exit(2);
        _exit(0);
    }
    ::close(fds[1]);
    double in[2] = {0, 0};
    if (::read(fds[0], in, sizeof in) != sizeof in) std::fprintf(stderr, "child failed\n");
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return Figures{in[0], tv(ru.ru_utime) + tv(ru.ru_stime), ru.ru_maxrss,
                   static_cast<std::size_t>(in[1])};
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Appends `unit(i)` until the next one would pass the cap.
std::string fill(std::string head, const std::function<std::string(std::size_t)>& unit,
                 std::string tail = "") {
    std::string s = std::move(head);
    for (std::size_t i = 0;; ++i) {
        std::string u = unit(i);
        if (s.size() + u.size() + tail.size() > kCap) break;
        s += u;
    }
    return s + tail;
}

std::string pad(std::size_t n) { return std::string(n, 'x'); }

std::string host(std::size_t i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255);
}

// About 200,000 sessions in each line format.
std::string mobaxterm() {
    return fill("[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n", [](std::size_t i) {
        std::string s;
        if (i % 1000 == 0)
            s += "[Bookmarks_" + std::to_string(i / 1000 + 1) + "]\r\nSubRep=Region " +
                 std::to_string(i / 10000) + "\\Team " + std::to_string(i / 1000) +
                 "\r\nImgNum=41\r\n";
        std::string line =
            "web-" + std::to_string(i) + "= #109#0%" + host(i) + "%22%deploy%%-1%-1%%%%%0%0%0%" +
            "C:\\Users\\me\\keys\\id_rsa.ppk%%-1%0%0%0%%1080%%0%0%1%#MobaFont%10%0%0%-1%15%";
        return s + line + pad(262 - std::min<std::size_t>(262, line.size())) + "\r\n";
    });
}

std::string ssh_config() {
    return fill("# generated\n", [](std::size_t i) {
        std::string b = "Host web-" + std::to_string(i) + "\n  HostName " + host(i) +
                        "\n  User deploy\n  Port 2222\n  IdentityFile ~/.ssh/id_ed25519\n  # ";
        return b + pad(262 - std::min<std::size_t>(262, b.size())) + "\n";
    });
}

std::string csv() {
    return fill("name,host,port,username,auth,key,folder,notes\n", [](std::size_t i) {
        std::string l = "\"web, " + std::to_string(i) + "\"," + host(i) +
                        ",22,deploy,key,/home/me/.ssh/id_rsa,Prod,";
        return l + pad(262 - std::min<std::size_t>(262, l.size())) + "\n";
    });
}

// Millions of short rows: far more sessions than a preview hands on.
std::string csv_short_rows() {
    return fill("name,host\n", [](std::size_t i) { return "s" + std::to_string(i % 10) + ",h\n"; });
}

// Six start tags a session and a padding comment in each session to reach the size (the
// reader bounds its work by the file's size, not by a count of tags).
std::string securecrt() {
    const std::size_t sessions = 16'600;
    const std::size_t per = kCap / sessions - 400;
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VanDyke version=\"3.0\">\n<key "
        "name=\"Sessions\">\n";
    for (std::size_t i = 0; i < sessions; ++i) {
        if (i % 1000 == 0)
            s += (i ? "</key>\n" : "") + std::string("<key name=\"Folder ") + std::to_string(i) +
                 "\">\n";
        s += "<key name=\"web-" + std::to_string(i) + "\"><string name=\"Hostname\">" + host(i) +
             "</string><string name=\"Username\">deploy</string><string name=\"Protocol "
             "Name\">SSH2</string>"
             "<dword name=\"[SSH2] Port\">00000016</dword><!-- " +
             pad(per) + " --></key>\n";
    }
    return s + "</key>\n</key>\n</VanDyke>\n";
}

// Worst cases for memory: one line of 24.5 million short fields, as a row, as the header,
// and as a MobaXterm session's "%" fields.
std::string csv_one_line_row() {
    return fill("name,host\n", [](std::size_t) { return std::string("a,"); });
}
std::string csv_one_line_header() {
    return fill("", [](std::size_t) { return std::string("a,"); });
}
std::string mobaxterm_one_line() {
    return fill("[Bookmarks]\r\nweb= #109#0%10.0.0.1%22%root",
                [](std::size_t) { return std::string("%a"); });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> execute_counts;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--execute") execute_counts.push_back(std::stoul(argv[++i]));
    if (execute_counts.empty()) execute_counts = {2500, 5000, 10000};

    kdtest::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    kdtest::InProcessApp app(home / ".keldarion");
    if (app.call("setup_master_password", {{"password", "bench-Pw-1"}}) != "null") return 1;

    struct File {
        const char* name;
        std::function<std::string()> make;
    } files[] = {{"sessions.mxtsessions", mobaxterm},
                 {"export.xml", securecrt},
                 {"config", ssh_config},
                 {"list.csv", csv},
                 {"short-rows.csv", csv_short_rows},
                 {"one-line-row.csv", csv_one_line_row},
                 {"one-line-header.csv", csv_one_line_header},
                 {"one-line.mxtsessions", mobaxterm_one_line}};

    std::printf("%-22s %6s %8s %8s %9s | %9s %8s %8s %8s %9s\n", "file", "MB", "floor s", "cpu s",
                "floor MB", "preview s", "cpu s", "found", "peak MB", "peak/file");
    // IMPORT_FILES=one-line: only the files whose name holds that text.
    const char* only = std::getenv("IMPORT_FILES");
    for (const auto& f : files) {
        if (only && std::string(f.name).find(only) == std::string::npos) continue;
        fs::path path = home / f.name;
        // Written by a child so the parent's heap (inherited by every measurement) stays small.
        measure([&] {
            std::string content = f.make();
            std::ofstream(path, std::ios::binary) << content;
            return std::pair{0.0, content.size()};
        });
        const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
        auto floor = measure([&] {
            auto t0 = Clock::now();
            std::ifstream in(path, std::ios::binary);
            std::string bytes(fs::file_size(path), '\0');
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return std::pair{since(t0), bytes.size()};
        });
        if (std::getenv("IMPORT_PHASES")) {
            measure([&] {
                auto t0 = Clock::now();
                auto bytes = kd::read_import_file(path.string(), std::nullopt);
                double t_read = since(t0);
                auto out =
                    kd::read_sessions(*kd::detect_import_format(path.string(), *bytes), *bytes);
                double t_parse = since(t0);
                kd::mark_duplicates(out.candidates, {});
                double t_mark = since(t0);
                kd::ImportPreview p{std::move(out.candidates), kd::ImportFormat::CSV, {}, ""};
                std::string json = kd::to_json_compact(p);
                std::fprintf(stderr, "  phases: read %.3f parse %.3f mark %.3f json %.3f\n", t_read,
                             t_parse - t_read, t_mark - t_parse, since(t0) - t_mark);
                return std::pair{since(t0), std::size_t{0}};
            });
        }
        auto preview = measure([&] {
            auto t0 = Clock::now();
            auto p = kd::import_preview(*app.app->store, path.string(), std::nullopt);
            if (!p) {
                std::fprintf(stderr, "%s: %s\n", f.name, p.error().c_str());
                return std::pair{since(t0), std::size_t{0}};
            }
            std::string json = kd::to_json_compact(*p);
            return std::pair{since(t0), p->candidates.size()};
        });
        std::printf("%-22s %6.1f %8.3f %8.3f %9.1f | %9.3f %8.3f %8zu %8.1f %9.2f\n", f.name, mb,
                    floor.seconds, floor.cpu, floor.peak_kb / 1024.0, preview.seconds, preview.cpu,
                    preview.count, preview.peak_kb / 1024.0,
                    preview.peak_kb / 1024.0 / (mb / 1.048576));
        fs::remove(path);
    }

    std::printf("\n%-22s %10s %10s %10s %10s\n", "import_execute", "sessions", "seconds", "cpu s",
                "peak MB");
    for (std::size_t n : execute_counts) {
        std::vector<kd::ImportCandidate> list;
        for (std::size_t i = 0; i < n; ++i) {
            auto c = kd::make_candidate(kd::ImportFormat::CSV, "web-" + std::to_string(i), host(i));
            c.folder_path = {"Region " + std::to_string(i / 1000),
                             "Team " + std::to_string(i / 100)};
            list.push_back(std::move(c));
        }
        auto r = measure([&] {
            auto t0 = Clock::now();
            auto res = kd::import_execute(*app.app->store, list);
            return std::pair{since(t0), res ? std::size_t{res->imported} : std::size_t{0}};
        });
        std::printf("%-22s %10zu %10.3f %10.3f %10.1f\n", "", r.count, r.seconds, r.cpu,
                    r.peak_kb / 1024.0);
    }
    return 0;
}
