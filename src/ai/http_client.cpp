/*
 * Sends HTTP POST requests through libcurl, which is opened with dlopen on first use and reached
 * only through a table of function pointers. http_post runs one blocking transfer on an easy
 * handle. HttpExchange applies the same set-up on a multi handle that its owner drives with step,
 * and HttpWaker can cut short step's wait from another thread. Both paths use setup_post for
 * options and for the header, body and progress callbacks, which fill a Transfer. post_outcome
 * turns libcurl's result into a reply or an error text for both paths.
 */
#include "ai/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "crypto/crypto.hpp"

namespace kd {

namespace {

// libcurl and the TLS, LDAP and SSH stacks it pulls in are loaded with the first request, not
// with the program: most runs send none, and loaded at start they sit in memory all the same.
struct CurlApi {
    // Each pointer holds the libcurl function of the same name with a curl_ prefix; the signatures
    // must match libcurl's own, since dlsym's result is cast to them.
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    const char* (*multi_strerror)(CURLMcode);
};

template <class F>
bool bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// Opens the library once and keeps it for the life of the process; null when it cannot be
// loaded (requests then fail as a client that could not be created).
const CurlApi* load_curl() {
    // RTLD_NOW resolves every symbol at open, so a missing dependency fails here; RTLD_LOCAL keeps
    // libcurl's symbols out of the global namespace.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    // Static so the pointers outlive the call; filled at most once, because curl_api caches this
    // function's result.
    static CurlApi api;
    bool ok = bind(lib, "curl_global_init", api.global_init) &&
              bind(lib, "curl_easy_init", api.easy_init) &&
              bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
              bind(lib, "curl_easy_setopt", api.easy_setopt) &&
              bind(lib, "curl_easy_perform", api.easy_perform) &&
              bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
              bind(lib, "curl_easy_strerror", api.easy_strerror) &&
              bind(lib, "curl_slist_append", api.slist_append) &&
              bind(lib, "curl_slist_free_all", api.slist_free_all) &&
              bind(lib, "curl_multi_init", api.multi_init) &&
              bind(lib, "curl_multi_cleanup", api.multi_cleanup) &&
              bind(lib, "curl_multi_add_handle", api.multi_add_handle) &&
              bind(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
              bind(lib, "curl_multi_perform", api.multi_perform) &&
              bind(lib, "curl_multi_poll", api.multi_poll) &&
              bind(lib, "curl_multi_info_read", api.multi_info_read) &&
              bind(lib, "curl_multi_wakeup", api.multi_wakeup) &&
              bind(lib, "curl_multi_strerror", api.multi_strerror);
    // On any failure the library is closed and null is returned; the partly filled table is never
    // handed out.
    if (!ok || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        dlclose(lib);
        return nullptr;
    }
    return &api;
}

const CurlApi* curl_api() {
    // Initialized once, thread-safely, on the first call; a failed load stays null for the whole
    // process, with no retry.
    static const CurlApi* api = load_curl();
    return api;
}

// Only made once curl_api() has answered, so the deleters find it loaded.
struct EasyDeleter {
    // Calls through curl_api() without a null check; an owning handle only exists after curl_api()
    // has returned non-null.
    void operator()(CURL* p) const noexcept {
        if (p) curl_api()->easy_cleanup(p);
    }
};
struct ListDeleter {
    void operator()(curl_slist* p) const noexcept {
        if (p) curl_api()->slist_free_all(p);
    }
};
struct MultiDeleter {
    void operator()(CURLM* p) const noexcept {
        if (p) curl_api()->multi_cleanup(p);
    }
};
using Curl = std::unique_ptr<CURL, EasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Bytes kept of a body whose status is not 2xx (64 KiB); the rest is read and dropped.
constexpr std::size_t kErrorBodyCap = 64 * 1024;

// State shared by the three callbacks through libcurl's user pointer: sink takes success bodies,
// reply collects status, reason, content type and error body, stopped_by_sink marks a write error
// as the sink's doing, and cancel is polled to abort.
struct Transfer {
    const BodySink* sink;
    HttpReply reply;
    bool stopped_by_sink = false;
    const CancelFlag* cancel;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 401 Unauthorized\r\n": the last status line wins (after a 100 Continue).
        // The status is needed before the first body byte, to route the body.
        auto sp1 = line.find(' ');
        // For "HTTP/1.1 401 Unauthorized\r\n" the first space is at 8, and atol reads "401" and
        // stops at the next space; a line without a space gives 0.
        t->reply.status = sp1 == std::string_view::npos ? 0 : std::atol(line.data() + sp1 + 1);
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string reason;
        if (sp2 != std::string_view::npos) reason = std::string(line.substr(sp2 + 1));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
            reason.pop_back();
        t->reply.reason = std::move(reason);
        // Cleared on each status line, so a Content-Type from an interim response does not carry
        // over to the final one.
        t->reply.content_type.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive, so the name is lowered before comparing.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "content-type") {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
                v.remove_suffix(1);
            t->reply.content_type = std::string(v);
        }
    }
    // Returning the full size tells libcurl the header was consumed; any other value aborts the
    // transfer.
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * n);
    // Status 0 means no status line has been seen yet, and such bytes go to the sink as if
    // successful.
    if (t->reply.status == 0 || (t->reply.status >= 200 && t->reply.status < 300)) {
        if (!(*t->sink)(chunk)) {
            t->stopped_by_sink = true;
            // Returning less than the chunk size makes libcurl end with CURLE_WRITE_ERROR, which
            // post_outcome turns back into a reply because stopped_by_sink is set.
            return 0;
        }
    } else if (t->reply.body.size() < kErrorBodyCap) {
        // With 65000 bytes kept and a 1000-byte chunk, 536 bytes are appended; the full size is
        // still returned, so the transfer goes on.
        t->reply.body.append(chunk.substr(0, kErrorBodyCap - t->reply.body.size()));
    }
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Nonzero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK; without a cancel flag it never
    // aborts.
    return t->cancel && t->cancel->cancelled() ? 1 : 0;
}

// The handle's options for `req`; `lines` and `headers` must outlive the transfer.
Result<void> setup_post(CURL* c, const HttpPost& req, Transfer& t, std::vector<std::string>& lines,
                        CurlList& headers, char* errbuf) {
    const CurlApi& api = *curl_api();
    // No "Expect: 100-continue" round trip before larger bodies.
    lines = req.headers;
    lines.emplace_back("Expect:");
    for (const auto& h : lines) {
        // slist_append returns the new list head or null; on null, the old list is still owned by
        // headers and freed by its deleter.
        curl_slist* grown = api.slist_append(headers.get(), h.c_str());
        if (!grown) return err("Failed to create HTTP client");
        (void)headers.release();
        headers.reset(grown);
    }
    api.easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers run
    // off the main thread.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy, so req.body must stay alive and unchanged until the transfer ends.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl writes into errbuf during the transfer, so it must be CURL_ERROR_SIZE bytes and
    // outlive the transfer.
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // The progress callback runs only with NOPROGRESS off; it is the only place the cancel flag is
    // polled.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // A zero or negative timeout sets no limit on the transfer.
    if (req.timeout.count() > 0)
        api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    return {};
}

Result<HttpReply> post_outcome(CURL* c, CURLcode rc, Transfer& t, const char* errbuf) {
    // A sink that stopped the transfer is not a failure: the reply is returned as far as it got.
    if (t.stopped_by_sink && rc == CURLE_WRITE_ERROR) return std::move(t.reply);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return err("Request cancelled");
    if (rc == CURLE_OPERATION_TIMEDOUT) return err("Request timed out");
    if (rc != CURLE_OK) {
        std::string text = std::string("error sending request: ") + curl_api()->easy_strerror(rc);
        if (errbuf[0]) text += std::string(": ") + errbuf;
        long os_errno = 0;
        // CURLINFO_OS_ERRNO gives the system errno of the last connect failure, or 0 if there was
        // none.
        curl_api()->easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno != 0)
            text += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
        return err(std::move(text));
    }
    // The final code from libcurl replaces the one the header callback parsed.
    curl_api()->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
    return std::move(t.reply);
}

}  // namespace

Result<HttpReply> http_post(const HttpPost& req, const BodySink& sink) {
    if (!curl_api()) return err("Failed to create HTTP client");
    Curl curl(curl_api()->easy_init());
    if (!curl) return err("Failed to create HTTP client");
    Transfer t{&sink, {}, false, req.cancel};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::vector<std::string> lines;
    CurlList headers;
    auto set = setup_post(curl.get(), req, t, lines, headers, errbuf);
    if (set) {
        CURLcode rc = curl_api()->easy_perform(curl.get());
        // The copied header strings are wiped as soon as the transfer has ended, and on the set-up
        // failure path below.
        for (auto& h : lines) wipe_string(h);
        return post_outcome(curl.get(), rc, t, errbuf);
    }
    for (auto& h : lines) wipe_string(h);
    return err(set.error());
}

void HttpWaker::wake() {
    std::lock_guard lk(mu_);
    // Holding the mutex means the destructor cannot clear multi_ while wake is using it; with no
    // exchange attached, wake does nothing.
    if (multi_) curl_api()->multi_wakeup(static_cast<CURLM*>(multi_));
}

// t points at sink in this same object, which is why State lives on the heap behind s_ and never
// moves.
struct HttpExchange::State {
    HttpPost req;
    BodySink sink;
    std::shared_ptr<HttpWaker> waker;
    Transfer t{&sink, {}, false, nullptr};
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::vector<std::string> lines;
    CurlList headers;
    Curl easy;
    // Declared after easy, so it is destroyed first; the destructor has already taken easy out of
    // it.
    Multi multi;
    bool added = false;
    // Set once the transfer ends or the multi handle fails, after which step returns it on every
    // call.
    std::optional<Result<HttpReply>> outcome;
};

HttpExchange::HttpExchange(std::unique_ptr<State> s) : s_(std::move(s)) {}

HttpExchange::~HttpExchange() {
    // Detaching from the waker first keeps a concurrent wake from reaching a multi handle that is
    // about to be freed.
    if (s_->waker) {
        std::lock_guard lk(s_->waker->mu_);
        s_->waker->multi_ = nullptr;
    }
    // The easy handle leaves the multi handle before the members' deleters free either one.
    if (s_->added) curl_api()->multi_remove_handle(s_->multi.get(), s_->easy.get());
    for (auto& h : s_->lines) wipe_string(h);
    for (auto& h : s_->req.headers) wipe_string(h);
}

Result<std::unique_ptr<HttpExchange>> HttpExchange::start(HttpPost req, BodySink sink,
                                                          std::shared_ptr<HttpWaker> waker) {
    if (!curl_api()) return err("Failed to create HTTP client");
    auto s = std::make_unique<State>();
    s->req = std::move(req);
    // A timeout is cleared so that setup_post sets none; the owner's own limits apply instead.
    s->req.timeout = {};
    s->sink = std::move(sink);
    s->easy.reset(curl_api()->easy_init());
    s->multi.reset(curl_api()->multi_init());
    // Wrapped before the checks below, so each early return frees whatever was made through the
    // destructor, which skips the removal while added is false.
    std::unique_ptr<HttpExchange> ex(new HttpExchange(std::move(s)));
    State& st = *ex->s_;
    if (!st.easy || !st.multi) return err("Failed to create HTTP client");
    if (auto r = setup_post(st.easy.get(), st.req, st.t, st.lines, st.headers, st.errbuf); !r)
        return err(r.error());
    if (curl_api()->multi_add_handle(st.multi.get(), st.easy.get()) != CURLM_OK)
        return err("Failed to create HTTP client");
    st.added = true;
    // The waker is attached only once the easy handle is in the multi handle.
    if (waker) {
        std::lock_guard lk(waker->mu_);
        waker->multi_ = st.multi.get();
        st.waker = std::move(waker);
    }
    return ex;
}

std::optional<Result<HttpReply>> HttpExchange::step(std::chrono::milliseconds timeout) {
    State& st = *s_;
    if (st.outcome) return st.outcome;
    int running = 0;
    // Perform first: a fresh exchange starts connecting here, without waiting.
    CURLMcode mc = curl_api()->multi_perform(st.multi.get(), &running);
    // The wait is skipped when the first perform already finished the transfer; multi_poll returns
    // early on traffic or on multi_wakeup.
    if (mc == CURLM_OK && running > 0) {
        mc = curl_api()->multi_poll(st.multi.get(), nullptr, 0, static_cast<int>(timeout.count()),
                                    nullptr);
        if (mc == CURLM_OK) mc = curl_api()->multi_perform(st.multi.get(), &running);
    }
    if (mc != CURLM_OK) {
        st.outcome = err(std::string("error sending request: ") + curl_api()->multi_strerror(mc));
        return st.outcome;
    }
    int left = 0;
    while (CURLMsg* msg = curl_api()->multi_info_read(st.multi.get(), &left)) {
        // Only a finished transfer gives an outcome; other message kinds are passed over.
        if (msg->msg != CURLMSG_DONE) continue;
        st.outcome = post_outcome(st.easy.get(), msg->data.result, st.t, st.errbuf);
        for (auto& h : st.lines) wipe_string(h);
    }
    return st.outcome;
}

// Reads the Transfer's reply as the callbacks fill it; once step has produced an outcome, that
// reply has been moved into it.
const HttpReply& HttpExchange::reply() const { return s_->t.reply; }

Result<HttpReply> http_post_collect(const HttpPost& req, std::size_t max_body) {
    std::string body;
    bool too_large = false;
    auto r = http_post(req, [&](std::string_view chunk) {
        // With max_body 1000, 900 bytes held and a 200-byte chunk, the sink refuses and the
        // transfer stops; the result is then "Response body too large".
        if (body.size() + chunk.size() > max_body) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    if (too_large) return err("Response body too large");
    if (!r) return r;
    // Only a 2xx reply gets the collected body; any other status already holds the capped error
    // body from on_body.
    if (r->status >= 200 && r->status < 300) r->body = std::move(body);
    return r;
}

}  // namespace kd
