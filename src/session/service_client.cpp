/*
 * Runs blocking HTTPS requests to the service over one libcurl easy handle per client, following
 * redirects here rather than inside libcurl. service_client sets the handle up once (https only,
 * peer and host checks, connect and stall limits, the three callbacks, optional resolve pins), and
 * get, post and get_streamed all go through perform, which runs one hop per loop turn. Each hop
 * builds its own header list, points the handle at a stack Exchange that on_header and on_body
 * fill, runs curl_easy_perform, then detaches those locals before choosing to follow, stop or
 * return. A process-wide atomic flag, read by on_progress and at the top of each hop, lets
 * cancel_service_transfers end every transfer at once; resume_service_transfers clears it.
 */
#include "session/service_client.hpp"

#include <atomic>
#include <cctype>
#include <mutex>

#include <curl/curl.h>

#include "base/config.hpp"
#include "base/runtime.hpp"

namespace kv {

namespace {

// Answers larger than this are not something the desktop API sends; refusing them keeps a broken
// or hostile answer from eating memory.
constexpr std::size_t max_body = 16 * 1024 * 1024;
// The first request is hop 0, so ten redirects are followed and the eleventh is an error.
constexpr int max_redirects = 10;

// Shared by every client on every thread; perform reads it before each hop and on_progress during
// a transfer.
std::atomic<bool> transfers_cancelled{false};

// Deleters that let unique_ptr hand each libcurl object to its matching free function on every
// return path.
struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
// Strings from curl_url_get must be released with curl_free, not delete.
struct CurlString {
    void operator()(char* s) const { curl_free(s); }
};
using CurlStringPtr = std::unique_ptr<char, CurlString>;

// curl_global_init must run before the first handle is made and must not run on two threads at
// once; call_once makes the first service_client on any thread do it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive prefix test, used for header names; a text shorter than the prefix never
// matches. "LOCATION: /x" matches "location:".
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Strips blanks at the front, and blanks plus CR and LF at the back, since each header line
// arrives with its "\r\n" ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Only these statuses count as redirects; a 300 or 304 is a final answer even with a Location
// header.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a transfer was ended from a callback before libcurl finished it.
enum class Stop { none, redirect, head, too_large };

// One hop's state, shared with the callbacks.
struct Exchange {
    // on_body appends here until max_body is reached.
    std::string* body = nullptr;  // null: the body is dropped as it arrives
    // Read::head makes on_header end the transfer at the blank line after the final head.
    Read read = Read::body;
    // Reset on each status line, so after interim heads it holds the status of the latest head.
    long status = 0;
    // The last Location value of the current head, trimmed.
    std::string location;
    // Set by a callback just before it returns 0, so perform can tell its own reason apart from
    // the write error libcurl then reports.
    Stop stop = Stop::none;
    // A streamed download: 2xx bodies go here piece by piece instead of into `body`.
    const std::function<bool(std::string_view)>* stream = nullptr;
    // The streaming sink returned false.
    bool stopped = false;
};

// Returning less than `len` makes libcurl abort the transfer with a write error. Limit example:
// with 16 MiB minus 10 bytes already stored, a 100-byte piece sets too_large instead of being
// appended.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    if (x->stream) {
        // A non-2xx body is swallowed without reaching the sink, so the sink only ever sees a
        // successful answer.
        if (x->status < 200 || x->status > 299) return len;
        if (!(*x->stream)(std::string_view(data, len))) {
            x->stopped = true;
            return 0;
        }
        return len;
    }
    // A null body drops the data but still reports it taken, so the transfer continues.
    if (!x->body) return len;
    if (x->body->size() + len > max_body) {
        x->stop = Stop::too_large;
        return 0;
    }
    x->body->append(data, len);
    return len;
}

// Reads each head as it arrives. A redirect's body is never read (it can drip forever), and a
// head-only read ends the transfer where the body would begin.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    // Each head starts with a status line; an empty line ends it.
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    const std::string_view line(data, len);
    // A new head (an interim 1xx, then the real answer) starts afresh, so a status or Location of
    // an earlier head is never mixed into this one.
    if (line.starts_with("HTTP/")) {
        x->status = 0;
        x->location.clear();
        const auto space = line.find(' ');
        // Needs three characters after the first space. "HTTP/1.1 302 Found" has its space at 8
        // and digits at 9 to 11, giving 302; a non-digit there aborts the transfer, and a shorter
        // line leaves the status at 0.
        if (space != std::string_view::npos && space + 3 < line.size()) {
            long code = 0;
            for (std::size_t i = space + 1; i < space + 4; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
                code = code * 10 + (line[i] - '0');
            }
            x->status = code;
        }
        return len;
    }
    const std::string_view text = trim(line);
    if (text.empty()) {
        // An interim head is always followed by another head, so reading goes on.
        if (x->status >= 100 && x->status < 200) return len;  // an interim answer
        // Stops before the redirect's body; a redirect without a Location falls through and is
        // returned as an ordinary answer.
        if (is_redirect(x->status) && !x->location.empty()) {
            x->stop = Stop::redirect;
            return 0;
        }
        if (x->read == Read::head) {
            x->stop = Stop::head;
            return 0;
        }
        return len;
    }
    // "location:" is nine characters long, so the value starts at 9.
    if (iequals_prefix(text, "location:")) x->location = std::string(trim(text.substr(9)));
    return len;
}

// Any nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which perform reports as
// cancelled. libcurl only calls this because service_client turns CURLOPT_NOPROGRESS off.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return transfers_cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

// curl_slist_append returns the list's head, the same pointer as before once the list is
// non-empty, or null with the list left whole. Releasing first keeps reset from freeing the head
// it is about to take back.
bool append(SlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
}

// nullopt for any libcurl error or missing part; the returned string is a copy, and libcurl's
// buffer is freed on return.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    CurlStringPtr owned(out);
    return std::string(out);
}

// "scheme://host:port" with the port always written, so that two spellings of one origin match.
std::optional<std::string> origin_of(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    std::string h = *host;
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    return *scheme + "://" + h + ":" + *port;
}

// The absolute address a Location value points at, seen from `from`.
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
    UrlPtr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    return url_part(u.get(), CURLUPART_URL);
}

// The headers perform drops on any hop whose origin differs from the first request's. The names
// are matched without regard to case.
bool is_credential(std::string_view header) {
    return iequals_prefix(header, "authorization:") || iequals_prefix(header, "cookie:") ||
           iequals_prefix(header, "proxy-authorization:");
}

}  // namespace

// Only sets the flag: a running transfer sees it in on_progress, and a loop in perform sees it
// before its next hop.
void cancel_service_transfers() {
    transfers_cancelled.store(true);
}

void resume_service_transfers() {
    transfers_cancelled.store(false);
}

// Built once, on first use, by a thread-safe static initialiser; every caller gets the same
// object.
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

// With service host "svc.test", "svc.test" and "a.svc.test" match, but "xsvc.test" does not, since
// the character before the suffix must be a dot. The comparison is case-sensitive.
bool is_service_host(std::string_view host, std::string_view service_host) {
    if (host == service_host) return true;
    return host.size() > service_host.size() && host.ends_with(service_host) &&
           host[host.size() - service_host.size() - 1] == '.';
}

// CURLOPT_RESOLVE keeps a pointer to this list rather than a copy, so the list lives as long as
// the handle.
struct ServiceClient::Handle {
    std::unique_ptr<CURL, CurlFree> curl;
    SlistPtr resolve;
};

// A zero or negative target deadline leaves deadline_ empty, meaning no overall limit per request.
ServiceClient::ServiceClient(ServiceTarget target, std::unique_ptr<Handle> handle)
    : target_(std::move(target)), handle_(std::move(handle)) {
    if (target_.deadline.count() > 0) deadline_ = target_.deadline;
}
// Defaulted here, where Handle is complete, since unique_ptr<Handle> needs the full type to
// destroy and move-assign.
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient& ServiceClient::operator=(ServiceClient&&) noexcept = default;
ServiceClient::~ServiceClient() = default;

// Every setopt is chained through `ok`, so after the first failure the rest are skipped. On any
// error return, the handle is freed by its unique_ptr.
Result<ServiceClient> service_client(const ServiceTarget& target) {
    global_init();
    auto handle = std::make_unique<ServiceClient::Handle>();
    handle->curl.reset(curl_easy_init());
    CURL* c = handle->curl.get();
    if (!c) return err("could not set up the connection to the service");

    const std::string agent(config::user_agent);
    // libcurl copies string options, so `agent` may go out of scope once this returns.
    bool ok = curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
    // Redirects are followed in `perform`, which knows what may go to another origin.
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    // The service speaks HTTPS only. Following a redirect to plain HTTP could resend a password
    // or a bearer token in clear.
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    // 2 requires the certificate to name the host being connected to.
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // libcurl keeps the system's CA folder as well when a bundle file is given, so the stand-in
    // authority is trusted in addition to the system store, not instead of it.
    if (!target.extra_ca_file.empty()) {
        ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, target.extra_ca_file.c_str()) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(target.connect_timeout.count())) ==
                   CURLE_OK;
    // Together with the next option: less than 1 byte a second for stall_time seconds ends the
    // transfer with a timeout.
    ok = ok && curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    ok = ok &&
         curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(target.stall_time.count())) == CURLE_OK;
    // Transfers run on worker threads; without this, libcurl may use signals for its DNS timeouts.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Progress callbacks are off by default; turning them on is what lets on_progress see the
    // cancel flag.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
    // Only the encodings libcurl can undo itself.
    ok = ok && curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK;
    for (const auto& pin : target.resolve) {
        ok = ok && append(handle->resolve, pin);
    }
    // The option is set only when at least one pin was given.
    if (handle->resolve) {
        ok = ok && curl_easy_setopt(c, CURLOPT_RESOLVE, handle->resolve.get()) == CURLE_OK;
    }
    if (!ok) return err("could not set up the connection to the service");
    return ServiceClient(target, std::move(handle));
}

Result<HttpResponse> ServiceClient::get(const std::string& url,
                                        const std::vector<std::string>& headers, Read read) {
    return perform(url, headers, nullptr, read);
}

Result<HttpResponse> ServiceClient::post(const std::string& url,
                                         const std::vector<std::string>& headers,
                                         const std::string& body) {
    return perform(url, headers, &body, Read::body);
}

// In streaming, on_body never fills the response body, so only the status is kept.
Result<long> ServiceClient::get_streamed(const std::string& url,
                                         const std::vector<std::string>& headers,
                                         const std::function<bool(std::string_view)>& sink) {
    auto response = perform(url, headers, nullptr, Read::body, &sink);
    if (!response) return err(response.error());
    return response->status;
}

Result<HttpResponse> ServiceClient::perform(const std::string& url,
                                            const std::vector<std::string>& headers,
                                            const std::string* body, Read read,
                                            const std::function<bool(std::string_view)>* stream) {
    CURL* c = handle_->curl.get();
    // The origin that credential headers and a request body are tied to for every later hop.
    const auto first_origin = origin_of(url);
    if (!first_origin) return err("could not reach the service: the address is not valid");
    // The deadline is taken once, before the first hop, so redirects share one budget. Without a
    // deadline, limit_ms stays 0, which libcurl reads as no time limit.
    const bool limited = deadline_.has_value();
    const Clock::time_point until =
        Clock::now() + (limited ? *deadline_ : std::chrono::milliseconds(0));

    std::string at = url;
    const std::string* send = body;
    HttpResponse response;
    for (int hop = 0;; ++hop) {
        if (transfers_cancelled.load()) return err("the transfer was cancelled");
        long limit_ms = 0;
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // The budget may run out between hops, before libcurl is even called.
            if (left.count() <= 0) return err("could not reach the service: no answer in time");
            limit_ms = long(left.count());
        }
        // `home` is recomputed per hop: a redirect that returns to the first origin gets its
        // credentials back.
        const bool home = origin_of(at) == first_origin;
        SlistPtr list;
        bool ok = true;
        for (const auto& h : headers) {
            if (home || !is_credential(h)) ok = ok && append(list, h);
        }
        // No "Expect: 100-continue" round trip before a body.
        if (send) ok = ok && append(list, "Expect:");
        if (!ok) return err("out of memory");

        // Each hop starts with an empty body, so the result holds only the final answer's body.
        response.body.clear();
        Exchange x;
        x.body = &response.body;
        x.read = read;
        x.stream = stream;
        // Zeroed so that detail[0] shows whether libcurl wrote a message into it.
        char detail[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_URL, at.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
        if (send) {
            // The size is set first, so libcurl does not measure the body with strlen and a body
            // holding NUL bytes is sent whole. POSTFIELDS keeps only the pointer, so `send` must
            // stay valid through the perform.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(send->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, send->c_str());
        } else {
            // Switches the reused handle back to GET, needed after a redirect turned a POST into a
            // GET.
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }

        const CURLcode rc = curl_easy_perform(c);
        // The handle must not point at this call's locals once it returns.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

        if (x.stop == Stop::redirect) {
            // Checked before following, so an eleventh redirect fails.
            if (hop + 1 > max_redirects)
                return err("could not reach the service: too many redirects");
            auto next = resolve_location(at, x.location);
            // Only an absolute https target is followed, whatever the Location spelled.
            if (!next || !next->starts_with("https://")) {
                return err("could not reach the service: a redirect to an address not allowed");
            }
            const bool next_home = origin_of(*next) == first_origin;
            // A 303 always turns into a GET without the body, and so do a 301 or 302 of a POST. A
            // 307 or 308 keeps the body, which may then go only to the first origin. Example: a
            // POST answered with a 302 to another origin goes on there as a bare GET, and the
            // headers loop drops its credentials too.
            if (x.status == 303 || ((x.status == 301 || x.status == 302) && send)) {
                send = nullptr;
            } else if (send && !next_home) {
                return err(
                    "could not reach the service: it sent the request on to another address");
            }
            at = std::move(*next);
            continue;
        }
        // The transfer was cut at the end of the head, so libcurl's error code is ignored and the
        // status comes from the head itself.
        if (x.stop == Stop::head) {
            response.status = x.status;
            response.body.clear();
            return response;
        }
        // Checked before `rc`: each of these callback stops shows up in `rc` as a plain write
        // error.
        if (x.stop == Stop::too_large) return err("the service's answer is too large");
        if (x.stopped) return err("the transfer was stopped");
        if (rc == CURLE_ABORTED_BY_CALLBACK) return err("the transfer was cancelled");
        // A connect or stall timeout also gives CURLE_OPERATION_TIMEDOUT; only a spent overall
        // budget is reported as no answer in time, and the others fall through with libcurl's
        // detail.
        if (rc == CURLE_OPERATION_TIMEDOUT && limited && Clock::now() >= until) {
            return err("could not reach the service: no answer in time");
        }
        if (rc != CURLE_OK) {
            std::string text = "could not reach the service: ";
            text += detail[0] ? detail : curl_easy_strerror(rc);
            return err(text);
        }
        // The status of the last response received, the one after any interim heads.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        if (read == Read::head) response.body.clear();
        return response;
    }
}

}  // namespace kv
