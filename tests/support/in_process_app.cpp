/*
 * Builds the whole app in-process over one data folder and gives tests two small helpers to read
 * and plant files in that folder.
 */
#include "support/in_process_app.hpp"

#include <fstream>
#include <sstream>

namespace kdtest {

InProcessApp::InProcessApp(const std::filesystem::path& data_dir)
    : app(kd::assemble_app(rt, sink, data_dir)), d(*app), store(app->store->store) {
    kd::register_commands(d);
    // The store calls this lambda on each clock read and gets the member `now` back, so assigning
    // to `now` moves the store's time.
    store.set_clock([this] { return now; });
}

std::string InProcessApp::call(std::string_view name, const nlohmann::json& args) {
    auto r = d.call(name, args);
    return r ? *r : "ERR: " + r.error();
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace kdtest
