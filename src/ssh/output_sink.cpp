/*
 * Builds the named event that carries a tab's bytes or its end and hands it to an EventSink;
 * emit_output reports whether the sink took the event, while emit_end drops that answer.
 */
#include "ssh/output_sink.hpp"

#include <utility>

#include "core/base64.hpp"
#include "core/event_names.hpp"
#include "core/json_describe.hpp"

namespace kd {

std::pair<std::string, std::string> output_event(const std::string& tab_id,
                                                 std::string_view bytes) {
    // The JSON string is framed around the text as it is written: one buffer, no copies.
    std::string payload(base64_encoded_size(bytes.size()) + 2, '"');
    // Every character of the payload starts as a double quote, so the first and last stay quotes
    // and the base64 fills the middle: 3 bytes give 4 characters and a payload of 6.
    base64_encode_to(bytes, payload.data() + 1);
    return {events::ssh_data(tab_id), std::move(payload)};
}

std::pair<std::string, std::string> end_event(const std::string& tab_id,
                                              const std::optional<std::string>& error) {
    if (error) return {events::ssh_error(tab_id), json_text(*error)};
    return {events::ssh_close(tab_id), json_null()};
}

bool EventOutputSink::emit_output(const std::string& tab_id, std::string_view bytes) {
    auto [name, payload] = output_event(tab_id, bytes);
    return events_.emit(name, payload);
}

void EventOutputSink::emit_end(const std::string& tab_id, const std::optional<std::string>& error) {
    auto [name, payload] = end_event(tab_id, error);
    (void)events_.emit(name, payload);
}

}  // namespace kd
