#include "ai/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "crypto/crypto.hpp"

namespace kd {

namespace {

using Curl = std::unique_ptr<CURL, CDeleter<&curl_easy_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CDeleter<&curl_slist_free_all>>;

constexpr std::size_t kErrorBodyCap = 64 * 1024;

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
        t->reply.status = sp1 == std::string_view::npos ? 0 : std::atol(line.data() + sp1 + 1);
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string reason;
        if (sp2 != std::string_view::npos) reason = std::string(line.substr(sp2 + 1));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
            reason.pop_back();
        t->reply.reason = std::move(reason);
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * n);
    if (t->reply.status == 0 || (t->reply.status >= 200 && t->reply.status < 300)) {
        if (!(*t->sink)(chunk)) {
            t->stopped_by_sink = true;
            return 0;
        }
    } else if (t->reply.body.size() < kErrorBodyCap) {
        t->reply.body.append(chunk.substr(0, kErrorBodyCap - t->reply.body.size()));
    }
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->cancel && t->cancel->cancelled() ? 1 : 0;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpReply> http_post(const HttpPost& req, const BodySink& sink) {
    global_init();
    Curl curl(curl_easy_init());
    if (!curl) return err("Failed to create HTTP client");
    CurlList headers;
    // No "Expect: 100-continue" round trip before larger bodies.
    std::vector<std::string> lines = req.headers;
    lines.emplace_back("Expect:");
    for (const auto& h : lines) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (!grown) return err("Failed to create HTTP client");
        (void)headers.release();
        headers.reset(grown);
    }
    Transfer t{&sink, {}, false, req.cancel};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (req.timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

    CURLcode rc = curl_easy_perform(c);
    for (auto& h : lines) wipe_string(h);
    if (t.stopped_by_sink && rc == CURLE_WRITE_ERROR) return std::move(t.reply);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return err("Request cancelled");
    if (rc == CURLE_OPERATION_TIMEDOUT) return err("Request timed out");
    if (rc != CURLE_OK) {
        std::string text = std::string("error sending request: ") + curl_easy_strerror(rc);
        if (errbuf[0]) text += std::string(": ") + errbuf;
        long os_errno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno != 0)
            text += std::string(" (") + std::strerror(static_cast<int>(os_errno)) + ")";
        return err(std::move(text));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
    return std::move(t.reply);
}

Result<HttpReply> http_post_collect(const HttpPost& req, std::size_t max_body) {
    std::string body;
    bool too_large = false;
    auto r = http_post(req, [&](std::string_view chunk) {
        if (body.size() + chunk.size() > max_body) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    });
    if (too_large) return err("Response body too large");
    if (!r) return r;
    if (r->status >= 200 && r->status < 300) r->body = std::move(body);
    return r;
}

}  // namespace kd
