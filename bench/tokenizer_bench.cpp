// cl100k token counting of the back end against the npm package js-tiktoken under Node, side
// by side on the same texts: 1 MB of mixed English, code and terminal output, and a run of one
// letter (1 MB, and 2 MB to show the time stays linear). Needs node and `npm ci` in ui/.
//   build-*/bench/tokenizer_bench [--reps N] [--node-limit SECONDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "ai/tokenizer.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a text of exactly the requested size, or a few bytes less, from lines picked at random
// out of three groups, so prose, code and terminal output are mixed about evenly.
std::string mixed_text(std::size_t bytes) {
    const char* english[] = {
        "The quick brown fox jumps over the lazy dog while the server restarts. ",
        "Please check whether the disk is full before you rotate the logs again. ",
        "It's been a long day, and they'll want the report by tomorrow morning. ",
        "Über-fast caches don't help when the network is the bottleneck — měřte to. ",
    };
    const char* code[] = {
        "for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].weight * 3; }\n",
        "def parse(line):\n    key, _, value = line.partition('=')\n    return key.strip(), "
        "value\n",
        "const result = await fetch(`${base}/v1/items?id=${id}`, { method: \"GET\" });\n",
        "if [ -f /etc/nginx/nginx.conf ]; then sudo systemctl reload nginx; fi\n",
    };
    const char* terminal[] = {
        "drwxr-xr-x  12 root root     4096 Mar 14 09:26 /var/lib/docker\n",
        "Mar 14 09:26:01 web-01 sshd[23311]: Accepted publickey for deploy from 10.0.4.17 port "
        "52814\n",
        "  PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n",
        "tcp   LISTEN 0  4096   127.0.0.1:5432   0.0.0.0:*   users:((\"postgres\",pid=811,fd=5))\n",
    };
    // A fixed seed gives the same text on every run, so figures from different runs compare, and
    // the copy written to disk for Node holds the same bytes as the one counted natively.
    std::mt19937 rng(42);
    std::string out;
    while (out.size() < bytes) {
        switch (rng() % 3) {
            case 0:
                out += english[rng() % 4];
                break;
            case 1:
                out += code[rng() % 4];
                break;
            default:
                out += terminal[rng() % 4];
                break;
        }
    }
    // The last piece is cut at the byte count, which can split a multi-byte character; the loop
    // below then drops any trailing continuation bytes, so an end of C3 A9 loses A9 there.
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // The lead byte left behind is dropped too, whether its character was whole or cut, so the
    // text stays valid UTF-8; an ASCII last byte is kept.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    return out;
}

struct Stats {
    double min, median;
};

// Sorts a copy of the times; the median is the element at size/2, the upper of the two middle ones
// for an even count, so of 4 times it is the third smallest.
Stats stats(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

// Times reps full counts of the text; tokens is overwritten on each rep and ends with the last
// count.
Stats time_native(const std::string& text, int reps, std::size_t& tokens) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        tokens = kd::tokenizer().count(text);
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return stats(t);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    int node_limit = 20;
    // Flags are read in pairs, so a flag with no value after it is ignored, as is any unknown
    // flag; a value atoi cannot read becomes 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--node-limit")) node_limit = std::atoi(argv[i + 1]);
    }
    const std::size_t mb = 1024 * 1024;
    struct Input {
        const char* name;
        std::string text;
    };
    std::vector<Input> inputs = {{"mixed 1 MB", mixed_text(mb)},
                                 {"one letter 1 MB", std::string(mb, 'a')},
                                 {"one letter 2 MB", std::string(2 * mb, 'a')}};
    kdtest::TempDir dir;
    std::string files;
    // Only the mixed text and the 1 MB run of one letter are written for Node; the 2 MB run is
    // timed natively only, for the linear check.
    for (std::size_t i = 0; i < 2; ++i) {
        auto path = dir / ("text" + std::to_string(i));
        std::ofstream(path, std::ios::binary) << inputs[i].text;
        files += " " + path.string();
    }

    // The first call to kd::tokenizer() is timed on its own, so whatever it costs stays out of the
    // per-text timings below.
    auto build0 = Clock::now();
    (void)kd::tokenizer();
    std::printf("tokenizer build (once per process): %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - build0).count());

    std::vector<Stats> native;
    std::printf("%-18s %10s %10s %12s %12s %14s\n", "text", "bytes", "tokens", "min s", "median s",
                "tokens/s (med)");
    for (auto& in : inputs) {
        std::size_t tokens = 0;
        native.push_back(time_native(in.text, reps, tokens));
        std::printf("%-18s %10zu %10zu %12.4f %12.4f %14.0f   native\n", in.name, in.text.size(),
                    tokens, native.back().min, native.back().median, tokens / native.back().median);
    }
    // Inputs 1 and 2 differ only in length, so a linear cost prints about 2.00x: 0.010 s for 1 MB
    // against 0.020 s for 2 MB gives exactly 2.00x.
    std::printf("linear check: 2 MB / 1 MB run of one letter = %.2fx (min), %.2fx (median)\n",
                native[2].min / native[1].min, native[2].median / native[1].median);

    // The script gets the repeat count, the time limit in seconds and the file paths, each path
    // already led by a space in files; KD_SOURCE_DIR is joined to the literal at compile time.
    std::string cmd = "node " KD_SOURCE_DIR "/bench/tokenizer.mjs " + std::to_string(reps) + " " +
                      std::to_string(node_limit) + files;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[4096];
    // Each JSON output line is taken as the result for one file, in the order the files were
    // passed, so i pairs it with inputs[i] and native[i].
    for (std::size_t i = 0; std::fgets(line, sizeof line, p); ++i) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        // Lines that are not JSON objects are skipped, and so is any index of 2 or more, as only
        // two files were handed to Node and inputs[i] and native[i] must match one of them.
        if (!j.is_object() || i >= 2) continue;
        auto s = stats(j["times"].get<std::vector<double>>());
        std::size_t bytes = j["bytes"];
        std::size_t tokens = j["tokens"];
        std::printf("%-18s %10zu %10zu %12.4f %12.4f %14.0f   js-tiktoken%s\n", inputs[i].name,
                    bytes, tokens, s.min, s.median, tokens / s.median,
                    bytes < inputs[i].text.size()
                        ? " (prefix: the whole text exceeds the time limit)"
                        : "");
        // Same bytes per second compared, since Node may have counted a shorter prefix.
        double native_bps = inputs[i].text.size() / native[i].median;
        // Example: native 1,048,576 bytes in 0.02 s is about 52 MB/s, Node 262,144 bytes in 0.5 s
        // about 0.52 MB/s, so the speed-up printed is about 100x.
        double node_bps = bytes / s.median;
        std::printf("%-18s speed-up native / js-tiktoken (bytes/s, median): %.1fx\n",
                    inputs[i].name, native_bps / node_bps);
    }
    // The bench exits with 0 only when node exited with status 0, even if result lines were
    // already printed.
    return pclose(p) == 0 ? 0 : 1;
}
