// The native side's HTTP client for the service: one libcurl handle per operation, so nothing (no
// cookie, no connection state) carries over from one operation to the next.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv {

// Where the service is and how patient we are with it. The application always uses
// `production_service()` (through `App::service`); unit tests point a copy at an in-process
// stand-in service.
struct ServiceTarget {
    std::string base;  // https origin without a trailing slash
    std::string host;  // the registered host name, for the service host test
    std::string
        extra_ca_file;  // PEM trusted besides the system store; empty: the system store only
    std::vector<std::string> resolve;  // libcurl "name:port:address" pins; empty outside tests
    // A request that cannot connect in this time, or that moves less than one byte a second for
    // `stall_time`, ends with an error: a hung connection must never stop a loop for good.
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds stall_time{20};
    // A service that drips an answer beats any stall rule, so every API call also ends after this
    // long in all (redirects included). Downloads lift it with `set_deadline(std::nullopt)`.
    std::chrono::milliseconds deadline{30000};
};

const ServiceTarget& production_service();

// The service host test: the host itself or one of its sub-domains (host names arrive lower case).
bool is_service_host(std::string_view host, std::string_view service_host);

struct HttpResponse {
    long status = 0;
    std::string body;
};

// What a GET reads of the final answer.
enum class Read {
    body,  // the whole body
    head,  // the head only: the transfer stops once the status and headers are in
};

class ServiceClient {
  public:
    ServiceClient(ServiceClient&&) noexcept;
    ServiceClient& operator=(ServiceClient&&) noexcept;
    ~ServiceClient();

    const ServiceTarget& target() const { return target_; }

    // The overall limit of each later request of this client; nothing: none (the stall rule
    // still holds).
    void set_deadline(std::optional<std::chrono::milliseconds> deadline) { deadline_ = deadline; }

    // Blocking calls: run them through run_transfer. `url` is a whole address; `headers` are
    // "Name: value" lines added to (or replacing) the defaults. A transport failure is an error
    // text; any HTTP status is a response.
    //
    // Redirects (at most 10, https only) are followed here, not by libcurl: credential headers
    // (Authorization, Cookie) go to the first address's origin only, and a request body is never
    // sent on to another origin (a 307 or 308 there is an error; 301, 302 and 303 turn into a GET
    // without the body).
    Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers = {},
                             Read read = Read::body);
    Result<HttpResponse> post(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body);
    // A GET whose body goes to `sink` piece by piece as it arrives, and only when the status is
    // 2xx (any other answer's body is dropped); no size limit of its own. `sink` returns false to
    // stop the transfer, which then ends with an error. The result is the status.
    Result<long> get_streamed(const std::string& url, const std::vector<std::string>& headers,
                              const std::function<bool(std::string_view)>& sink);

  private:
    struct Handle;
    ServiceClient(ServiceTarget target, std::unique_ptr<Handle> handle);
    Result<HttpResponse> perform(const std::string& url, const std::vector<std::string>& headers,
                                 const std::string* body, Read read,
                                 const std::function<bool(std::string_view)>* stream = nullptr);

    ServiceTarget target_;
    std::optional<std::chrono::milliseconds> deadline_;
    std::unique_ptr<Handle> handle_;

    friend Result<ServiceClient> service_client(const ServiceTarget& target);
};

// A fresh client for one operation, with the user agent, the default `Accept: */*` and the
// target's deadline.
Result<ServiceClient> service_client(const ServiceTarget& target);

// Makes every transfer in flight, and every later one, end at once with an error (the application
// is closing). libcurl notices within about a second: its progress callback runs at least that
// often, also on a silent connection.
void cancel_service_transfers();
// Lets transfers run again after `cancel_service_transfers` (a process that goes on: tests).
void resume_service_transfers();

}  // namespace kv
