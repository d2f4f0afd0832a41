#include "session/service_client.hpp"

#include <mutex>

#include <curl/curl.h>

#include "base/config.hpp"

namespace kv {

namespace {

// Answers larger than this are not something the desktop API sends; refusing them keeps a broken
// or hostile answer from eating memory.
constexpr std::size_t max_body = 16 * 1024 * 1024;

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string* body = nullptr;  // null: the body is dropped as it arrives
    bool too_large = false;
    const std::function<bool(std::string_view)>* stream = nullptr;
    CURL* curl = nullptr;
    bool stopped = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (sink->stream) {
        long status = 0;
        curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return len;
        if (!(*sink->stream)(std::string_view(data, len))) {
            sink->stopped = true;
            return 0;
        }
        return len;
    }
    if (!sink->body) return len;
    if (sink->body->size() + len > max_body) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append(data, len);
    return len;
}

bool append(SlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

}  // namespace

const ServiceTarget& production_service() {
    static const ServiceTarget target = [] {
        ServiceTarget t;
        t.base = std::string(config::service_base);
        t.host = std::string(config::service_host);
        // Only demo and test builds trust the stand-in service's authority; a release build knows
        // the system store alone.
        if constexpr (!config::is_release) t.extra_ca_file = std::string(config::standin_ca_file);
        return t;
    }();
    return target;
}

bool is_service_host(std::string_view host, std::string_view service_host) {
    if (host == service_host) return true;
    return host.size() > service_host.size() && host.ends_with(service_host) &&
           host[host.size() - service_host.size() - 1] == '.';
}

struct ServiceClient::Handle {
    std::unique_ptr<CURL, CurlFree> curl;
    SlistPtr resolve;
};

ServiceClient::ServiceClient(ServiceTarget target, std::unique_ptr<Handle> handle)
    : target_(std::move(target)), handle_(std::move(handle)) {}
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient& ServiceClient::operator=(ServiceClient&&) noexcept = default;
ServiceClient::~ServiceClient() = default;

Result<ServiceClient> service_client(const ServiceTarget& target) {
    global_init();
    auto handle = std::make_unique<ServiceClient::Handle>();
    handle->curl.reset(curl_easy_init());
    CURL* c = handle->curl.get();
    if (!c) return err("could not set up the connection to the service");

    const std::string agent(config::user_agent);
    bool ok = curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    // The service speaks HTTPS only. Following a redirect to plain HTTP could resend a password
    // or a bearer token in clear.
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // libcurl keeps the system's CA folder as well when a bundle file is given, so the stand-in
    // authority is trusted in addition to the system store, not instead of it.
    if (!target.extra_ca_file.empty()) {
        ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, target.extra_ca_file.c_str()) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(target.connect_timeout.count())) ==
                   CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(target.stall_time.count())) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Only the encodings libcurl can undo itself.
    ok = ok && curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK;
    for (const auto& pin : target.resolve) {
        ok = ok && append(handle->resolve, pin);
    }
    if (handle->resolve) {
        ok = ok && curl_easy_setopt(c, CURLOPT_RESOLVE, handle->resolve.get()) == CURLE_OK;
    }
    if (!ok) return err("could not set up the connection to the service");
    return ServiceClient(target, std::move(handle));
}

Result<HttpResponse> ServiceClient::get(const std::string& url,
                                        const std::vector<std::string>& headers, bool keep_body) {
    return perform(url, headers, nullptr, keep_body);
}

Result<HttpResponse> ServiceClient::post(const std::string& url,
                                         const std::vector<std::string>& headers,
                                         const std::string& body) {
    return perform(url, headers, &body, true);
}

Result<long> ServiceClient::get_streamed(const std::string& url,
                                         const std::vector<std::string>& headers,
                                         const std::function<bool(std::string_view)>& sink) {
    auto response = perform(url, headers, nullptr, false, &sink);
    if (!response) return err(response.error());
    return response->status;
}

Result<HttpResponse> ServiceClient::perform(const std::string& url,
                                            const std::vector<std::string>& headers,
                                            const std::string* body, bool keep_body,
                                            const std::function<bool(std::string_view)>* stream) {
    CURL* c = handle_->curl.get();
    HttpResponse response;
    Sink sink{keep_body ? &response.body : nullptr};
    sink.stream = stream;
    sink.curl = c;
    char detail[CURL_ERROR_SIZE] = {};

    SlistPtr list;
    bool ok = true;
    for (const auto& h : headers) ok = ok && append(list, h);
    // No "Expect: 100-continue" round trip before a body.
    if (body) ok = ok && append(list, "Expect:");
    if (!ok) return err("out of memory");

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    // The handle must not point at this call's locals once it returns.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

    if (rc != CURLE_OK) {
        if (sink.too_large) return err("the service's answer is too large");
        if (sink.stopped) return err("the transfer was stopped");
        std::string text = "could not reach the service: ";
        text += detail[0] ? detail : curl_easy_strerror(rc);
        return err(text);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace kv
