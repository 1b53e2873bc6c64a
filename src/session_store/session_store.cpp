#include "session_store/session_store.hpp"

namespace kd {

std::shared_ptr<StoreHandle> open_store(std::optional<std::filesystem::path>) {
    return std::make_shared<StoreHandle>();
}

}  // namespace kd
