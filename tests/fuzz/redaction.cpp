// Terminal text handed to the assistant.
#include "ai/redaction.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same text goes through both redaction functions, whole; their results are discarded and
    // only crashes count.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kd::redact_terminal_context(text);
    (void)kd::redact_token_word(text);
    return 0;
}
