#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace kd {

class SessionStore {};

// The store behind the one lock that every store operation holds for its whole run.
class StoreHandle {
public:
    std::mutex mu;
    SessionStore store;
};

std::shared_ptr<StoreHandle> open_store(std::optional<std::filesystem::path> data_dir);

}  // namespace kd
