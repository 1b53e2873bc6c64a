/*
 * Parses a Server-Sent Events stream, fed in arbitrary chunks, into complete events. feed splits
 * input on CR, LF or CRLF, buffers any unfinished line in line_ across calls, and passes each
 * finished line to take_line. take_line gathers fields until a blank line emits an SseEvent.
 */
#include "ai/sse_parser.hpp"

namespace kd {

namespace {

constexpr std::string_view kLineTooLong = "Event stream line too long";
constexpr std::string_view kEventTooLarge = "Event stream event too large";

}  // namespace

Result<void> SseParser::feed(std::string_view in, std::vector<SseEvent>& out) {
    // Errors are sticky, so once one is set every later call returns it.
    if (!error_.empty()) return err(error_);
    std::size_t i = 0;
    // A CR that ended the previous chunk may be half of a split CRLF, so its LF is dropped here.
    if (skip_lf_ && !in.empty()) {
        if (in[0] == '\n') i = 1;
        skip_lf_ = false;
    }
    while (i < in.size()) {
        std::size_t end = in.find_first_of("\r\n", i);
        std::size_t stop = end == std::string_view::npos ? in.size() : end;
        // The limit covers the buffered partial line plus this piece: 90 buffered plus 20 new
        // exceeds a max_line_ of 100.
        if (line_.size() + (stop - i) > max_line_) {
            error_ = kLineTooLong;
            return err(error_);
        }
        line_.append(in.substr(i, stop - i));
        if (end == std::string_view::npos) return {};
        if (in[end] == '\r') {
            if (end + 1 < in.size()) {
                if (in[end + 1] == '\n') ++end;
            } else {
                skip_lf_ = true;
            }
        }
        if (auto r = take_line(out); !r) {
            error_ = r.error();
            return r;
        }
        i = end + 1;
    }
    return {};
}

Result<void> SseParser::take_line(std::vector<SseEvent>& out) {
    std::string_view line = line_;
    if (first_line_) {
        // A UTF-8 byte order mark is stripped only from the very first line.
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        first_line_ = false;
    }
    if (line.empty()) {
        if (has_data_) {
            // Each data line added a newline and only the last is removed, so lines "a" and "b"
            // give "a\nb".
            if (data_.ends_with('\n')) data_.pop_back();
            out.push_back({std::move(type_), std::move(data_), last_id_});
        }
        type_.clear();
        data_.clear();
        has_data_ = false;
    } else if (line[0] != ':') {
        auto colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            if (value.starts_with(' ')) value.remove_prefix(1);
        }
        if (field == "data") {
            data_.append(value);
            data_.push_back('\n');
            has_data_ = true;
        } else if (field == "event") {
            type_ = value;
        } else if (field == "id") {
            // An id containing NUL is ignored, keeping the previous id.
            if (value.find('\0') == std::string_view::npos) last_id_ = value;
        }
        // This runs after every field line, so an oversized event fails before its blank line
        // arrives.
        if (data_.size() + type_.size() > max_event_) return err(std::string(kEventTooLarge));
    }
    line_.clear();
    return {};
}

}  // namespace kd
