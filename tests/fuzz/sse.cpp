// A server-sent-events body fed in pieces whose sizes come from the input: the events and
// the verdict must not depend on where the body was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ai/sse_parser.hpp"

namespace {

// Small limits so that the line and event bounds are reached.
constexpr std::size_t kMaxLine = 64;
constexpr std::size_t kMaxEvent = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t seed = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    kd::SseParser whole(kMaxLine, kMaxEvent);
    std::vector<kd::SseEvent> whole_events;
    bool whole_ok = whole.feed(body, whole_events).has_value();

    kd::SseParser pieces(kMaxLine, kMaxEvent);
    std::vector<kd::SseEvent> piece_events;
    bool pieces_ok = true;
    std::size_t at = 0;
    while (at < body.size() && pieces_ok) {
        std::size_t n = 1 + (seed + at) % 7;
        seed = seed * 31 + 7;
        auto piece = body.substr(at, n);
        pieces_ok = pieces.feed(piece, piece_events).has_value();
        at += piece.size();
    }
    if (whole_ok != pieces_ok || whole_events != piece_events) std::abort();
    return 0;
}
