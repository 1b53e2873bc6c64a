// A crontab listing as the remote tool prints it.
#include "remote/crontab.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kd::remote::parse_crontab({reinterpret_cast<const char*>(data), size});
    return 0;
}
