// Redaction of terminal text on single long lines of several shapes: lines of 200 KB, 2 MB and
// 8 MB, so the ratios show the time stays linear (10x the bytes should take about 10x the
// time; a line's scan tables, about 18 bytes a byte, fall out of the CPU caches between 200 KB
// and 2 MB, which the 8 MB column shows apart from the algorithm). The shapes are the ones each
// scan works hardest on: runs of base64, words of mixed classes separated by blanks, NAME=value
// fields, pipes of echo into sudo -S, quotes.
//   build-*/bench/redaction_bench [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ai/redaction.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeat_to(std::size_t bytes, std::string (*piece)(std::mt19937&)) {
    std::mt19937 rng(46);
    std::string out;
    while (out.size() < bytes) out += piece(rng);
    out.resize(bytes);
    return out;
}

std::string random_run(std::mt19937& rng, std::size_t n) {
    constexpr std::string_view kB64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kB64[rng() % kB64.size()];
    return s;
}

struct Shape {
    const char* name;
    std::string (*piece)(std::mt19937&);
};

const Shape kShapes[] = {
    {"one base64 run", [](std::mt19937& r) { return random_run(r, 4096); }},
    {"base64 words", [](std::mt19937& r) { return random_run(r, 40) + " "; }},
    {"ordinary words",
     [](std::mt19937& r) {
         const char* w[] = {"libwebkit2gtk-4.1-0:amd64 ", "kube-proxy-7c9d8f6b5d-qx2lz ",
                            "Running ", "sha256:e3b0c44298fc1c149afbf4c8996fb924 ", "1/1 "};
         return std::string(w[r() % 5]);
     }},
    {"NAME=value fields",
     [](std::mt19937& r) { return "Password=" + random_run(r, 12) + ";AccountKey=x;"; }},
    {"echo | sudo -S pipes",
     [](std::mt19937& r) { return "echo " + random_run(r, 8) + " | sudo -S ls "; }},
    {"quotes and colons", [](std::mt19937& r) { return "'a':\"" + random_run(r, 6) + "\": "; }},
    {"set NAME VALUE", [](std::mt19937&) { return std::string("set token set token "); }},
};

double seconds(const std::string& text, int reps) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        std::string out = kd::redact_terminal_context(text);
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (out.empty() && !text.empty()) std::printf("unexpected empty output\n");
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
    std::printf("%-24s %12s %12s %12s %10s %10s\n", "line of", "200 KB (ms)", "2 MB (ms)",
                "8 MB (ms)", "2M/200K", "8M/2M");
    for (const auto& shape : kShapes) {
        double small = seconds(repeat_to(200'000, shape.piece), reps);
        double large = seconds(repeat_to(2'000'000, shape.piece), reps);
        double huge = seconds(repeat_to(8'000'000, shape.piece), reps);
        std::printf("%-24s %12.2f %12.2f %12.2f %10.1f %10.1f\n", shape.name, small * 1e3,
                    large * 1e3, huge * 1e3, large / small, huge / large);
    }
    return 0;
}
