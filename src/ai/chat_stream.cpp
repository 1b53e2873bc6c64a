/*
 * Reads a streamed chat completion as server-sent events and turns each event into a StreamItem.
 * open builds the streaming request and starts an HttpExchange whose body callback, take_bytes,
 * checks the content type once, feeds the SSE parser and queues each event's data. next drives the
 * exchange step by step and hands out queued events one at a time through parse_stream_chunk. Once
 * the transfer ends, next turns the reply into End, Cut or Error. StreamStop is shared with the
 * streaming task: its mutex makes cancel wait for an emit in progress, and its waker interrupts
 * the network wait.
 */
#include "ai/chat_stream.hpp"

#include <algorithm>

namespace kd {

namespace {

constexpr std::string_view kNotEventStream = "Invalid response: not an event stream";

bool is_event_stream(std::string_view content_type) {
    // Only the media type before any parameters is compared, case-insensitively and ignoring
    // trailing spaces. For example, "Text/Event-Stream; charset=utf-8" matches.
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    constexpr std::string_view want = "text/event-stream";
    return std::equal(media.begin(), media.end(), want.begin(), want.end(),
                      [](char a, char b) { return std::tolower((unsigned char)a) == b; });
}

StreamItem failure(std::string text) { return {StreamItem::Kind::Error, std::move(text)}; }

StreamItem provider_failure(std::string text, const Json& error) {
    StreamItem item = failure(std::move(text));
    // An object gives its "message" if that is text, and a bare string is taken whole; anything
    // else leaves provider_words empty.
    if (error.is_object()) {
        if (auto m = error.find("message"); m != error.end() && m->is_string())
            item.provider_words = m->get<std::string>();
    } else if (error.is_string()) {
        item.provider_words = error.get<std::string>();
    }
    return item;
}

}  // namespace

StreamItem parse_stream_chunk(std::string_view data) {
    // "[DONE]" is compared before parsing because it is not JSON.
    if (data == "[DONE]") return {StreamItem::Kind::End, {}};
    Json chunk = Json::parse(data, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object())
        return failure("Failed to parse stream chunk: not a JSON object");
    // A non-null error member wins over any choices in the same chunk.
    if (auto e = chunk.find("error"); e != chunk.end() && !e->is_null())
        return provider_failure("Stream error" + provider_error_detail(*e), *e);
    auto choices = chunk.find("choices");
    // A chunk without a usable first choice, for example {"choices": []}, is skipped rather than
    // treated as a failure.
    if (choices == chunk.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object())
        return {StreamItem::Kind::NoContent, {}};
    const Json& first = (*choices)[0];
    auto reason = first.find("finish_reason");
    const bool finished = reason != first.end() && !reason->is_null();
    // finished is carried even on NoContent, so a last chunk holding only a finish reason still
    // marks the answer whole.
    StreamItem none{StreamItem::Kind::NoContent, {}, {}, finished};
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return none;
    auto content = delta->find("content");
    // An absent or null content, as in a role-only delta, is NoContent; content that is not a
    // string is an error.
    if (content == delta->end() || content->is_null()) return none;
    if (!content->is_string()) return failure("Failed to parse stream chunk: content is not text");
    return {StreamItem::Kind::Content, content->get<std::string>(), {}, finished};
}

void StreamStop::cancel() {
    {
        std::lock_guard lk(mu_);
        // The flag is set under the mutex, so cancel waits for any unless_cancelled call in
        // progress; the wake happens after the lock is released.
        cancelled_ = true;
    }
    waker_->wake();
}

bool StreamStop::cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
}

bool StreamStop::unless_cancelled(const std::function<void()>& fn) {
    std::lock_guard lk(mu_);
    if (cancelled_) return false;
    fn();
    return true;
}

Result<std::unique_ptr<ChatStream>> ChatStream::open(const AiClient& client,
                                                     std::span<const ChatMessage> messages,
                                                     std::shared_ptr<StreamStop> stop) {
    auto body = build_chat_request(client, messages, true);
    if (!body) return err(body.error());
    // make_unique cannot reach the private constructor.
    std::unique_ptr<ChatStream> s(new ChatStream());
    s->stop_ = std::move(stop);
    // The stream lives on the heap and is not moved, so this pointer stays its address for the
    // callback.
    ChatStream* self = s.get();
    auto headers = chat_headers(client);
    headers.emplace_back("Accept: text/event-stream");
    auto ex = HttpExchange::start(
        HttpPost{chat_completions_url(client), std::move(headers), std::move(*body)},
        [self](std::string_view bytes) { return self->take_bytes(bytes); }, s->stop_->waker());
    if (!ex) return err(ex.error());
    s->exchange_ = std::move(*ex);
    return s;
}

// Splits body bytes into events; false stops the transfer (the stream is over).
bool ChatStream::take_bytes(std::string_view bytes) {
    if (!type_checked_) {
        type_checked_ = true;
        // The type is checked on the first body bytes, before any are parsed, so a body of another
        // type never reaches the SSE parser.
        if (!is_event_stream(exchange_->reply().content_type)) {
            failed_ = failure(std::string(kNotEventStream));
            return false;
        }
    }
    std::vector<SseEvent> events;
    auto fed = parser_.feed(bytes, events);
    for (auto& e : events) {
        // Events parsed before a feed error are still queued, and the failure is recorded after
        // them, so next hands them out first. A "[DONE]" stops the transfer at once and drops the
        // later events of this batch.
        pending_.push_back(std::move(e.data));
        if (pending_.back() == "[DONE]") return false;
    }
    if (!fed) {
        failed_ = failure(fed.error());
        return false;
    }
    return true;
}

StreamItem ChatStream::next(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Cancellation is checked first, so it takes effect even with events still queued.
        if (stop_->cancelled()) return {StreamItem::Kind::Cancelled, {}};
        if (over_) return {StreamItem::Kind::End, {}};
        if (!pending_.empty() || failed_) {
            StreamItem item;
            if (!pending_.empty()) {
                item = parse_stream_chunk(pending_.front());
                pending_.pop_front();
                // finish_seen_ stays true once any chunk carried a finish reason.
                finish_seen_ = finish_seen_ || item.finished;
            } else {
                item = std::move(*failed_);
            }
            over_ = item.kind == StreamItem::Kind::End || item.kind == StreamItem::Kind::Error;
            return item;
        }
        auto now = Clock::now();
        if (now >= deadline) return {StreamItem::Kind::TimedOut, {}};
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // An empty outcome means the transfer is still running; the loop then hands out whatever
        // take_bytes queued, or waits again until the deadline.
        auto outcome = exchange_->step(wait);
        // Queued events and a take_bytes failure are handed out before the transfer's own outcome
        // is looked at.
        if (!outcome || !pending_.empty() || failed_) continue;
        over_ = true;
        if (!*outcome) return failure(outcome->error());
        const HttpReply& reply = **outcome;
        // A status outside 2xx becomes an error whose provider words come from the body's "error"
        // member. For example, 429 with {"error":{"message":"Rate limit"}} gives provider_words
        // "Rate limit".
        if (reply.status < 200 || reply.status >= 300) {
            Json body = Json::parse(reply.body, nullptr, false);
            Json error = body.is_object() && body.contains("error") ? body["error"] : Json();
            return provider_failure(http_status_failure(reply), error);
        }
        // This is checked again because a reply without body bytes never reached take_bytes.
        if (!is_event_stream(reply.content_type)) return failure(std::string(kNotEventStream));
        // Without "[DONE]" only a finish reason says the answer is whole: a connection that
        // breaks cleanly mid-answer looks the same otherwise.
        return {finish_seen_ ? StreamItem::Kind::End : StreamItem::Kind::Cut, {}};
    }
}

}  // namespace kd
