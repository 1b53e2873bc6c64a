// The scripted HTTP server on its own, for Node end-to-end tests and benchmarks.
// Usage: kd-test-http-server SCRIPT.json
//   SCRIPT.json: an array of responses (see response_from_json), the last one repeating.
// Prints {"port": N} as its first line, then each request as one JSON line. Each line
// "release" on standard input lets one held answer go; the server stops when its standard
// input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "support/http_server.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kd-test-http-server SCRIPT.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    auto script_json = nlohmann::json::parse(in, nullptr, false);
    if (!script_json.is_array()) {
        std::cerr << "the script must be a JSON array of responses\n";
        return 2;
    }
    std::vector<kdtest::HttpResponse> script;
    for (const auto& r : script_json) script.push_back(kdtest::response_from_json(r));
    kdtest::ScriptedHttpServer server(std::move(script));
    std::mutex out_mu;
    server.on_request([&](const kdtest::HttpRequest& r) {
        std::lock_guard lk(out_mu);
        std::cout << r.to_json().dump() << std::endl;
    });
    {
        std::lock_guard lk(out_mu);
        std::cout << nlohmann::json{{"port", server.port()}}.dump() << std::endl;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "release") server.release();
    }
    server.stop();
    return 0;
}
