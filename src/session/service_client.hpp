// The native side's HTTP client for the service: one libcurl handle per operation, so nothing (no
// cookie, no connection state) carries over from one operation to the next.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv {

// Where the service is and how patient we are with it. The application always uses
// `production_service()`; unit tests point a copy at an in-process stand-in service.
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
};

const ServiceTarget& production_service();

// The service host test: the host itself or one of its sub-domains (host names arrive lower case).
bool is_service_host(std::string_view host, std::string_view service_host);

struct HttpResponse {
    long status = 0;
    std::string body;
};

class ServiceClient {
  public:
    ServiceClient(ServiceClient&&) noexcept;
    ServiceClient& operator=(ServiceClient&&) noexcept;
    ~ServiceClient();

    const ServiceTarget& target() const { return target_; }

    // Blocking calls: run them through run_blocking. `url` is a whole address; `headers` are
    // "Name: value" lines added to (or replacing) the defaults. A transport failure is an error
    // text; any HTTP status is a response.
    Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers = {},
                             bool keep_body = true);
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
                                 const std::string* body, bool keep_body,
                                 const std::function<bool(std::string_view)>* stream = nullptr);

    ServiceTarget target_;
    std::unique_ptr<Handle> handle_;

    friend Result<ServiceClient> service_client(const ServiceTarget& target);
};

// A fresh client for one operation, with the user agent and the default `Accept: */*`.
Result<ServiceClient> service_client(const ServiceTarget& target = production_service());

}  // namespace kv
