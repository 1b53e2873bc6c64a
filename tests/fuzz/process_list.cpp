// "ps aux" output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole text goes to both the list parser and the single-line parser; the fuzzer looks
    // only for crashes.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kd::remote::parse_process_list(text);
    (void)kd::remote::parse_process_line(text);
    return 0;
}
