/*
 * Runs the assistant's chats, with at most one streamed answer per tab. chat checks the prompt,
 * marks the tab in streaming_ with a fresh id and records the question in the tab's conversation.
 * It then registers a TaskHandle carrying a StreamStop and spawns stream_task on the remote lane.
 * stream_task reads the ChatStream, emits chunk, done or error events, stores a finished answer in
 * history and calls end_task. Stopping and clearing go through drop_task, which removes the mark
 * and the task whoever set them and then cancels. end_task and chat's failure paths remove only
 * entries still tagged with their own id, so they never undo a newer chat on the same tab.
 */
#include "ai/ai_manager.hpp"

#include "ai/chat_stream.hpp"
#include "ai/redaction.hpp"
#include "core/event_names.hpp"
#include "core/events.hpp"
#include "core/json_describe.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "session_store/session_store.hpp"

namespace kd {

namespace {

constexpr std::string_view kTimedOut = "AI response timed out (no data for 60 seconds).";
constexpr std::string_view kTooLarge = "Response exceeded maximum size limit.";
constexpr std::string_view kCut =
    "The answer was cut off: the AI server closed the connection before it was complete.";
constexpr std::size_t kMaxProviderWords = 300;

// The user text of a failure. Where the provider said in its own words what went wrong and
// the status alone says nothing ("overloaded"), those words are more use than the generic text.
std::string stream_failure_text(const StreamItem& item) {
    // friendly_ai_error("") serves as the generic text. A failure that maps to anything more
    // specific keeps that text, and only a generic one that comes with provider words falls
    // through.
    std::string text = friendly_ai_error(item.text);
    if (text != friendly_ai_error("") || item.provider_words.empty()) return text;
    std::string words;
    // At most 300 bytes are copied, with control bytes and DEL turned into spaces. A cut there can
    // split a multi-byte character, which is why the result passes through utf8_lossy.
    for (unsigned char c : item.provider_words) {
        if (words.size() >= kMaxProviderWords) break;
        words += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    return "The AI provider reported an error: " + std::string(trim_white_space(utf8_lossy(words)));
}

// Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx). For example, "héllo" is 6
    // bytes and 5 scalars.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

Result<void> AiManager::chat(Runtime& rt, EventSink& events, const std::string& tab,
                             std::string_view raw_prompt,
                             const std::optional<std::string>& context) {
    std::string_view prompt = trim_white_space(raw_prompt);
    if (prompt.empty()) return err("Cannot send an empty message.");
    // The limit counts scalars of the trimmed prompt, so surrounding white space costs nothing.
    if (std::size_t n = scalar_count(prompt); n > MAX_PROMPT_CHARS)
        return err("Message too long (" + std::to_string(n) + " chars). Maximum is " +
                   std::to_string(MAX_PROMPT_CHARS) + " characters.");
    // The context limit is in bytes and applies before redaction.
    if (context && context->size() > MAX_TERMINAL_CONTEXT_BYTES)
        return err("Terminal context too large. Please select less text.");

    // Ids come from an atomic counter, so two chats started at once still get different ids.
    const std::uint64_t id = next_id_++;
    {
        std::lock_guard lk(streaming_mu_);
        // try_emplace refuses when the tab already has a mark, whichever chat set it; this is the
        // one-answer-per-tab rule.
        if (!streaming_.try_emplace(tab, id).second)
            return err("A response is already being generated for this tab.");
    }
    // Every failure from here on takes back this chat's mark (and only its own).
    auto unmark = [&] {
        std::lock_guard lk(streaming_mu_);
        if (auto it = streaming_.find(tab); it != streaming_.end() && it->second == id)
            streaming_.erase(it);
    };
    std::uint32_t budget = 0;
    {
        std::lock_guard lk(config_mu_);
        // Each check after the mark undoes it on failure, so a refused chat never leaves the tab
        // looking busy.
        if (!config_) {
            unmark();
            return err("AI not configured. Open Settings to set up an AI provider.");
        }
        budget = config_->max_context_tokens;
    }
    {
        // Only the presence of a client is checked here. stream_task fetches the client again when
        // it runs, so a client replaced in the meantime is the one used.
        std::lock_guard lk(client_mu_);
        if (!client_) {
            unmark();
            return err("AI client not initialized. Open Settings to set up an AI provider.");
        }
    }
    {
        std::lock_guard lk(conversations_mu_);
        // A new conversation takes the budget current at its creation; an existing one keeps its
        // own even if the configuration changed since.
        if (!conversations_.contains(tab)) {
            Conversation c;
            c.max_context_tokens = budget;
            conversations_.emplace(tab, std::move(c));
        }
    }
    std::string user_text(prompt);
    // The redacted context is prepended to the question and stored in history with it, so later
    // requests send it again.
    if (context) {
        user_text = "[Terminal Context]\n" + redact_terminal_context(*context) +
                    "\n[End Context]\n\n" + user_text;
    }
    std::vector<ChatMessage> messages;
    {
        std::lock_guard lk(conversations_mu_);
        if (auto it = conversations_.find(tab); it != conversations_.end()) {
            // The lock was released after the conversation was created, so clear() may have erased
            // it. Then nothing is pushed and messages stays empty, but clear also removed the
            // mark, so the check below returns before anything is sent.
            push_history_message(it->second, "user", std::move(user_text));
            messages = build_request_messages(it->second);
        }
    }

    auto stop = std::make_shared<StreamStop>();
    {
        // The mark must still be this chat's: a stop or clear in the meantime cancels the
        // question before anything is sent.
        std::lock_guard ls(streaming_mu_);
        auto mark = streaming_.find(tab);
        // A question stopped by abort_stream in the meantime stays in the conversation's history,
        // although no request was sent.
        if (mark == streaming_.end() || mark->second != id) return {};
        std::lock_guard lt(tasks_mu_);
        // Any older task still registered for the tab is cancelled before being replaced.
        // streaming_ is locked before tasks_, the order the class declares.
        if (auto old = tasks_.find(tab); old != tasks_.end()) old->second.stop->cancel();
        tasks_.insert_or_assign(tab, TaskHandle{id, stop});
    }
    // The lambda keeps the manager alive through shared_from_this and copies tab, id and stop;
    // events is captured by reference and must outlive the task.
    rt.spawn(Lane::Remote,
             [self = shared_from_this(), &events, tab, id, stop, messages = std::move(messages)] {
                 self->stream_task(events, tab, id, stop, messages);
             });
    return {};
}

void AiManager::stream_task(EventSink& events, const std::string& tab, std::uint64_t id,
                            const std::shared_ptr<StreamStop>& stop,
                            const std::vector<ChatMessage>& messages) {
    // False once the task was cancelled: it then sends nothing more and skips its end steps,
    // which the canceller has done.
    auto emit = [&](std::string (*family)(std::string_view), const std::string& text) {
        return stop->unless_cancelled([&] { (void)events.emit(family(tab), json_text(text)); });
    };
    // The client is fetched when the task runs and released right after open, so a later
    // set_client does not keep this one alive for the whole answer.
    auto client = this->client();
    if (!client) {
        // end_task runs only when the emit happened; a cancelled task leaves that to whoever
        // cancelled it.
        if (emit(events::ai_error, "AI client not available")) end_task(tab, id);
        return;
    }
    auto stream = ChatStream::open(*client, messages, stop);
    client.reset();
    if (!stream) {
        if (emit(events::ai_error, friendly_ai_error(stream.error()))) end_task(tab, id);
        return;
    }
    std::string answer;
    // Only pieces with text count as activity: a stream of empty deltas is as idle as silence.
    using Clock = std::chrono::steady_clock;
    // The limit is read once per answer, so set_stream_idle_limit takes effect from the next chat.
    const auto idle_limit = idle_limit_.load();
    auto idle_deadline = Clock::now() + idle_limit;
    for (bool more = true; more;) {
        auto now = Clock::now();
        // wait is the time left until the idle deadline, rounded up to whole milliseconds. Once
        // the deadline has passed, next gets 0 and reports TimedOut unless an item is already
        // queued.
        auto wait = idle_deadline > now
                        ? std::chrono::ceil<std::chrono::milliseconds>(idle_deadline - now)
                        : std::chrono::milliseconds(0);
        StreamItem item = (*stream)->next(wait);
        bool live = true;
        switch (item.kind) {
            case StreamItem::Kind::Cancelled:
                return;
            case StreamItem::Kind::NoContent:
                continue;
            case StreamItem::Kind::TimedOut:
                live = emit(events::ai_error, std::string(kTimedOut));
                more = false;
                break;
            case StreamItem::Kind::Error:
                live = emit(events::ai_error, stream_failure_text(item));
                more = false;
                break;
            case StreamItem::Kind::Cut:
                live = emit(events::ai_error, std::string(kCut));
                more = false;
                break;
            case StreamItem::Kind::Content:
                if (!item.text.empty()) idle_deadline = Clock::now() + idle_limit;
                answer += item.text;
                live = emit(events::ai_chunk, item.text);
                // The size is checked after the chunk was sent, so the client can receive up to
                // one chunk beyond 500,000 bytes before the error. Such an answer is never stored.
                if (live && answer.size() > MAX_RESPONSE_BYTES) {
                    live = emit(events::ai_error, std::string(kTooLarge));
                    more = false;
                }
                break;
            case StreamItem::Kind::End:
                live = emit(events::ai_done, answer);
                // The answer enters history only if done was emitted and no cancel arrived just
                // after, so a stopped answer never joins the conversation.
                if (live && !stop->cancelled()) {
                    std::lock_guard lk(conversations_mu_);
                    if (auto it = conversations_.find(tab); it != conversations_.end())
                        push_history_message(it->second, "assistant", std::move(answer));
                }
                more = false;
                break;
        }
        // A false emit means a cancel already did the end-of-task work, so the task returns
        // without calling end_task.
        if (!live) return;
    }
    stream->reset();  // closes the connection before the tab is free again
    end_task(tab, id);
}

void AiManager::end_task(const std::string& tab, std::uint64_t id) {
    // streaming_ is locked before tasks_, the same order as in chat and drop_task.
    std::lock_guard ls(streaming_mu_);
    if (auto it = streaming_.find(tab); it != streaming_.end() && it->second == id)
        streaming_.erase(it);
    std::lock_guard lt(tasks_mu_);
    if (auto it = tasks_.find(tab); it != tasks_.end() && it->second.id == id) tasks_.erase(it);
}

bool AiManager::drop_task(const std::string& tab) {
    std::shared_ptr<StreamStop> stop;
    bool found = false;
    {
        std::lock_guard ls(streaming_mu_);
        // The mark is erased whatever its id. This also catches a chat that has marked the tab but
        // not yet registered its task; that chat then finds its mark gone and sends nothing.
        found = streaming_.erase(tab) > 0;
        std::lock_guard lt(tasks_mu_);
        if (auto it = tasks_.find(tab); it != tasks_.end()) {
            // The stop is moved out and cancelled only after both map locks are released, because
            // cancel waits for any emit in progress under the stop's own mutex.
            stop = std::move(it->second.stop);
            tasks_.erase(it);
            found = true;
        }
    }
    // Once cancel() returns the task emits nothing more.
    if (stop) stop->cancel();
    return found;
}

void AiManager::abort_stream(EventSink& events, const std::string& tab) {
    // Done with an empty payload is sent only when something was stopped, so aborting an idle tab
    // emits nothing.
    if (drop_task(tab)) (void)events.emit(events::ai_done(tab), json_text(""));
}

void AiManager::clear(const std::string& tab) {
    drop_task(tab);
    std::lock_guard lk(conversations_mu_);
    conversations_.erase(tab);
}

std::optional<Conversation> AiManager::conversation(const std::string& tab) const {
    std::lock_guard lk(conversations_mu_);
    auto it = conversations_.find(tab);
    if (it == conversations_.end()) return std::nullopt;
    // A copy is returned so the caller reads it without holding the lock.
    return it->second;
}

bool AiManager::streaming(const std::string& tab) const {
    std::lock_guard lk(streaming_mu_);
    return streaming_.contains(tab);
}

}  // namespace kd
