// "known_hosts.json" as read from disk: any text; a map read is written and reads back equal.
#include "ssh/known_hosts.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto hosts = kd::known_hosts_from_text({reinterpret_cast<const char*>(data), size});
    if (!hosts) return 0;
    auto again = kd::known_hosts_from_text(kd::known_hosts_to_text(*hosts));
    if (!again || *again != *hosts) std::abort();
    return 0;
}
